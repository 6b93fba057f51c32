// One client connection of the HTTP server, and what it needs of the server
// that accepted it.
//
// A connection sits in one readiness set (ServingSet), armed for one event at
// a time (EPOLLONESHOT). The thread that takes its event serves it as far as
// it goes without waiting: reads what is there, has the RequestReader parse
// it, puts the header of a request whose body is still to come to the
// owner's head check (a refusal is written at once, the body never read),
// runs the handler and writes the answer; then
// it arms the connection's next event (readable, or writable when the socket
// is full) and goes back to waiting. A body that keeps coming is read a few
// chunks a turn, between which the connection goes behind the set's other
// ready ones. One request is served a turn: when the next (pipelined) request
// already waits in the buffer once an answer is written, the connection is
// handed back to its set (ConnectionOwner::Requeue) and served again after
// the set's other ready connections. Nothing more is read while an answer is
// unwritten, and while a request's header is awaited at most the options'
// free_header_bytes (4 KiB at least) are read at a time (64 KiB while a
// body arrives). So a busy keep-alive connection costs one
// wake-up per request, and an idle connection costs its socket
// and a Connection, nothing else: its read buffer is given back between
// requests.
//
// A handler may block and hold its thread meanwhile; when it takes the last
// thread of its set not in a handler, the connection tells its owner
// (ConnectionOwner::ShortOfThreads), which starts another thread for the set
// if none of its handlers returns for a while. A request whose address has
// its share of handlers running (HandlerShare) waits for a place holding no
// thread: the thread whose handler of that address returns hands the place
// over and requeues it.
//
// An answer its client does not take as fast as it is written holds room in
// the owner's body room for the bytes it keeps (in the share of signed-in
// requests when its request's cookie shows a session) until it is written;
// when that would pass a limit, the connection is closed.
//
// Time limits are deadlines kept in the connection (header, whole request,
// write, idle, and the linger after a last answer); the server's sweeping
// thread shuts down a connection past its deadline (ShutDownIfPast), which
// ends whatever it waits for. The client's deadlines (header and whole
// request) count only the time the connection waits for the client's
// bytes: while the request waits on the server itself (its header's
// verdict, its handler, its turn behind the request before it on the
// connection), which may wait on the store for far longer, there is no
// deadline, and after the verdict the request's runs on from where it
// stood. A request that was read is answered, however long that takes.
//
// While it waits for a request (idle between requests, with its header on
// its way, or with a body that has stopped arriving or arrives too slowly)
// a connection may be closed early to make room for a new client (Evict):
// it keeps the time from which it may be, and the server, with every place
// taken, closes those waiting longest. So may one whose client takes its
// answer too slowly (a body and an answer are paced alike: see Pace). While
// a request's header is judged, and from its last body byte until its
// answer is written or its client stops taking it (waiting for a place
// among its address's handlers, or for its turn once read ahead, too), the
// connection is not evicted.
//
// Thread safety: a Connection is driven by one thread at a time, the one
// that took its event (armed once, reported once) or took it from its set's
// ready connections (queued once, taken once). Only its deadline, the
// time from which it may be evicted and its descriptor (for shutdown, under
// the owner's lock) are touched from elsewhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/duration.h"
#include "web/body_room.h"
#include "web/handler_share.h"
#include "web/pace.h"
#include "web/request_reader.h"
#include "web/router.h"
#include "web/server.h"
#include "web/serving_set.h"

namespace web {

class Connection;

// The steady clock in nanoseconds: what connection deadlines are kept in.
inline std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The server's side of its connections: what they read and call as they go.
// Built before the first connection is accepted and outlives every one.
class ConnectionOwner {
 public:
  ConnectionOwner(HttpHandler handler, ServerOptions options)
      : handler(std::move(handler)),
        opt(std::move(options)),
        header_timeout(std::min(opt.header_timeout, opt.read_timeout)),
        body_room({opt.max_buffered_body_bytes, opt.max_body_bytes_per_address, opt.max_unsigned_body_bytes}),
        handler_share(opt.max_handlers_per_address) {}

  const HttpHandler handler;
  const ServerOptions opt;
  const base::Duration header_timeout;  // never longer than read_timeout
  std::atomic<bool> closing{false};     // no more keep-alive
  BodyRoom body_room;
  HandlerShare handler_share;

  // Called by a connection of `set` whose handler took the set's last
  // thread not in a handler: the owner starts another thread for the set
  // (if the most allows it) when every thread of the set stays in a handler,
  // none of them returning, for the options' thread_start_wait.
  virtual void ShortOfThreads(ServingSet& set) = 0;
  // Puts `c`, which waits for no event, behind the ready connections of its
  // set: one of the set's threads serves it next (Connection::OnResume).
  // Called by the thread that drives `c`, or that hands it a place among its
  // address's handlers; `c` is another thread's after.
  virtual void Requeue(Connection* c) = 0;
  // Called by a connection as it goes (it is deleted after); closes its
  // descriptor.
  virtual void Closed(Connection* c) = 0;

 protected:
  ~ConnectionOwner() = default;
};

class Connection {
 public:
  // `fd`: the accepted socket, non-blocking; `remote`: the peer's
  // "host:port", `host` the same without its port.
  Connection(ConnectionOwner* owner, int fd, ServingSet* set, std::string remote, std::string host);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Adds the new connection to its set, armed for its first request (whose
  // header it waits for from construction on, for the owner's header
  // time-out); closes it when that fails. The Connection may be another thread's (and gone) after.
  void Start();
  // Serves the connection's readiness event on the thread that took it.
  void OnEvent();
  // Serves the connection on the thread that took it from its set's ready
  // connections (see ConnectionOwner::Requeue).
  void OnResume();

  // Shuts the socket down if the deadline has passed by `now`, ending the
  // wait of whichever thread serves it next (owner's lock held).
  void ShutDownIfPast(std::int64_t now);
  // Shuts the socket down, whatever it waits for (owner's lock held).
  void ShutDown();
  // Since when the connection may be evicted (steady-clock nanoseconds); 0
  // while it serves a request, negative once evicted.
  std::int64_t evictable_at() const { return evictable_at_.load(std::memory_order_acquire); }
  // Shuts the connection down to make room, if it still waits as it did
  // when `evictable_at()` gave `seen`; true if so (owner's lock held).
  bool Evict(std::int64_t seen);
  bool evicted() const { return evictable_at() < 0; }

  int fd() const { return fd_; }
  ServingSet* set() const { return set_; }
  // The peer's address without its port.
  const std::string& host() const { return host_; }

 private:
  // kJudge: the header of a request whose body follows waits for the head
  // check; kHandle: the whole request waits for its handler (both as soon
  // as its address has a place among the handlers).
  enum class Phase { kRead, kJudge, kHandle, kWrite, kLinger, kGone };
  enum class After { kNextRequest, kBody, kClose };

  ~Connection();

  void SetDeadline(base::Duration after);
  bool HoldDeadline(base::Duration& left);
  void ResumeDeadline(base::Duration left);
  bool Evictable(std::int64_t at);
  std::int64_t Paced(std::uint64_t count);
  void Serve(bool readable);
  void Drive(bool readable);
  bool NeedsJudging();
  void Judge();
  void LeaveHandler();
  bool HoldAnswer();
  int Fill();
  bool Feed();
  int AdmitBody();
  bool TakeRoom();
  void InHandler(const std::function<void()>& serve);
  void Answer(const Request& req, ResponseWriter& w, bool keep_alive);
  void Handle();
  void Fail(int status);
  void StartWrite(std::string h, After then);
  bool WriteSome();
  void Written();
  void Drain();
  void Hand();
  void Arm(std::uint32_t events);
  void Close();

  ConnectionOwner* const owner_;
  const int fd_;
  ServingSet* const set_;  // the readiness set it belongs to
  const std::string remote_;
  const std::string host_;
  // The deadline's value once the sweeping thread found it past.
  static constexpr std::int64_t kDeadlinePassed = -1;
  std::atomic<std::int64_t> deadline_{0};  // steady-clock nanoseconds; 0: none
  std::atomic<std::uint32_t> handoff_{0};  // see Hand()
  std::atomic<std::int64_t> evictable_at_{0};  // see evictable_at()
  bool answered_ = false;       // a request was answered: later ones time their header from their first byte
  std::int64_t answer_at_ = 0;  // when the last answer was ready: the connection is idle since
  Phase phase_ = Phase::kRead;
  boost::beast::flat_buffer buf_;
  std::optional<RequestReader> reader_;
  std::uint64_t received_ = 0;  // bytes read from the socket so far
  // The pace of the body being read or the answer being written (Paced).
  Pace pace_;
  bool pacing_ = false;
  std::uint64_t paced_ = 0;  // what the pace has counted
  std::int64_t request_start_ = 0;
  std::int64_t body_deadline_ = 0;  // the request's, while "100 Continue" is sent
  bool body_timed_ = false;         // the deadline is the whole request's
  // The answer being written and what follows it.
  std::string head_;
  std::string_view body_;
  std::string body_store_;
  std::shared_ptr<const void> body_owner_;
  std::size_t written_ = 0;
  bool write_timed_ = false;
  After after_ = After::kNextRequest;
  std::size_t dropped_ = 0;   // while lingering
  BodyRoom::Hold hold_;       // bytes taken from the owner's body room (TakeRoom, HoldAnswer)
  bool placed_ = false;       // handed a place among its address's handlers
  base::Duration judge_left_ = 0;  // the request's deadline left while its header is judged
  Headers answer_cookies_;    // the Cookie fields of the request whose answer is written
};

}  // namespace web
