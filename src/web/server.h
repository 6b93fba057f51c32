// The HTTP/1.1 server.
//
// Serves many connections with keep-alive on a pool of threads: a few event
// loops (epoll sets, each waited on by its own threads) hold the connections,
// and the thread that sees a connection ready reads its request, runs the
// handler and writes the answer. A handler may block (it holds only its own
// thread): when every thread of a set is in a handler and none of them has
// returned for `thread_start_wait`, the set gets another thread, up to
// `max_threads`, and threads beyond the starting count end once they have
// been spare for a while. A connection waiting for its next
// request costs its socket and a little memory, no thread.
//
// Requests are read with bounded header and body sizes and time limits; a
// request that cannot be read is answered with a 4xx status and the
// connection is closed: 400 for a malformed request line or header, a folded
// header line, a path with a bad percent-escape or an ambiguous length (a
// Transfer-Encoding that does not end in "chunked", or comes with
// Content-Length or in an HTTP/1.0 request); 501 for a transfer coding other
// than "chunked"; 431 for oversized header fields (or chunk lines and trailer);
// 413 for a body longer than the request's limit (known from Content-Length
// before any of it is read; a chunked body is cut off as it passes the
// limit); 400 for an HTTP/1.1 request without a Host field or with more than
// one; 503 for a body, or a header larger than `free_header_bytes`, that
// would take the bytes held past `max_buffered_body_bytes` or a share of it
// (see BodyRoom). Such a refusal is answered in JSON ({"error": text}) when
// the request's Content-Type, as far as its fields arrived, is exactly
// "application/json", else in plain text; a 503 asks the client with
// "Retry-After: 1" to try again. A request
// whose body has not all come with its header is first put to the options'
// `head_check` once its header has arrived: a refusal there is sent before
// any more of the body is read (and before "100 Continue"), and the
// connection is closed. A connection whose
// request header does not arrive within the header time-out, or whose whole
// request does not arrive within the read time-out, or that stays idle
// between requests too long, is closed. Those time-outs count only the time
// spent waiting for the client's bytes, not the time its header's
// `head_check` takes, nor its handler's: a request that was read is
// answered. No failure of one connection ends the server.
//
// The handler gets the whole request; its response is collected in memory
// and sent when it returns. A handler that throws is answered with 500.
//
// Pipelined requests are served one a turn: once a connection's answer is
// written, a request that already waits in its buffer is served after the
// other connections of its set that are ready, and no further request is
// read or parsed while an answer is unwritten. Requests of one peer address
// run at most `max_handlers_per_address` handlers (and head checks) at once;
// the others wait for one of those to return, holding no thread, first come
// first served. So clients from a few addresses, however many requests they
// send ahead, hold at most their shares of the threads, and another client
// waits for a thread, not behind their backlogs. An answer that its client
// does not take as fast as it is written holds room in the body budget (its
// unwritten bytes, as a body's would: see BodyRoom) until it is written; a
// connection whose answer would pass one of the budget's limits is closed.
//
// Serve raises the soft limit on open descriptors to the hard limit and keeps
// at most ConnectionCap(limit) connections open (unless options say
// otherwise). With that many open, a client waiting in the listen queue gets
// the place of a connection idle between requests (the longest idle first)
// or of one whose request header is slow to arrive (past
// `slow_header_grace`), whose request body has stopped arriving (for
// `slow_body_grace`) or arrives slower than `min_body_rate` after it, or
// whose answer is taken that slowly by its client; only while every
// connection is busy with a request (reading its header's verdict, in its
// handler, or writing an answer its client takes) do new clients wait. A peer address with
// `max_connections_per_address` connections open has further ones answered
// 503 and closed at once, so that one host cannot take every place. Failures
// to accept (no descriptors left, say) are logged and retried after a growing
// pause.
//
// Thread safety: Listen and Serve from one thread; Shutdown from any thread
// but a handler's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "web/fd_limit.h"
#include "web/headers.h"
#include "web/router.h"

namespace web {

// A check of a request whose header has arrived, before its body is read
// (`head` has every field but the body, which is empty): true to read the
// body and serve the request; false when the answer in `w` refuses it.
// (web/head.h makes one of the server's handler.)
using HeadCheck = std::function<bool(Request& head, ResponseWriter& w)>;

struct ServerOptions {
  // The request line and header fields (a longer header is answered 431),
  // and likewise a chunked body's trailer.
  std::size_t max_header_bytes = 1 << 20;
  // What a connection may hold of a request's header outside the body room
  // below: its read buffer and the header's fields parsed so far count in
  // the room (as the request's body does) only beyond this many bytes, and
  // a header that would pass one of its limits is refused with 503. So
  // headers of the usual size are served while others fill the room.
  std::size_t free_header_bytes = 16 << 10;
  // The most body bytes of any request; `body_limit`, when set, gives each
  // request its own (never more than this).
  std::size_t max_body_bytes = 32 << 20;
  // The most body bytes of a request to `path` (as sent, escapes kept) with
  // `method`, asked once its header has arrived; called on serving threads.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;
  // The most body bytes all requests being read or served may hold at once,
  // with their header bytes beyond `free_header_bytes`; a request that would
  // pass it is refused with 503. 0: no cap. A body counts its bytes as they
  // arrive, not the length its header announces.
  std::size_t max_buffered_body_bytes = 0;
  // Of those, the most the requests of one peer address may hold; 0: no cap.
  std::size_t max_body_bytes_per_address = 0;
  // Of those, the most requests not signed in (see `signed_in`) may hold;
  // 0: no cap.
  std::size_t max_unsigned_body_bytes = 0;
  // Whether a request whose Cookie fields are `cookies` comes from a
  // signed-in user; asked once per request with a body, and once per answer
  // its client does not take as fast as it is written, on serving threads.
  // Unset: none does.
  std::function<bool(const Headers& cookies)> signed_in;
  // Asked of each request whose body has not all arrived with its header
  // (after its length is checked against its limit), before any more of the
  // body is read; a refusal is answered at once and the connection closed.
  // (A body that came whole is read at no further cost, and the request is
  // judged once, when it is served.) Called on serving threads, and may
  // block like a handler. Unset: every header passes.
  HeadCheck head_check;
  // One whole request (the time its head check takes not counted).
  base::Duration read_timeout = 30 * base::kSecond;
  base::Duration write_timeout = 60 * base::kSecond;  // one whole response
  base::Duration idle_timeout = 120 * base::kSecond;  // between keep-alive requests
  // The request line and header (at most read_timeout): counted from the
  // connection's opening for its first request, from the first byte of each
  // later one.
  base::Duration header_timeout = 10 * base::kSecond;
  std::size_t max_connections = 0;  // open at once; 0: ConnectionCap of the descriptor limit
  // While `max_connections` are open and a client waits to connect, open
  // connections are closed to make room, longest waiting first: those idle
  // between requests at once, and those whose request header has been on
  // its way (or not begun) for this long.
  base::Duration slow_header_grace = base::kSecond;
  // Likewise those whose request body, its header in, has had no byte for
  // this long, or arrives slower than `min_body_rate` once this long has
  // passed; and those whose answer, once the client stops taking it as
  // fast as it is written, is taken that slowly (see Pace).
  base::Duration slow_body_grace = base::kSecond;
  // Bytes a second; 0: only a body or answer that stops for the grace is
  // slow.
  std::size_t min_body_rate = 1024;
  // Open at once from one peer address; further ones are answered 503 and
  // closed. 0: no cap.
  std::size_t max_connections_per_address = 0;
  int threads = 0;                  // serving threads to start with; 0: from the processor count
  // The most serving threads at once, counting those started while others
  // wait in handlers (never fewer than `threads`).
  int max_threads = 1024;
  // A thread started beyond `threads` ends after its set has not been short
  // of threads for this long.
  base::Duration spare_thread_idle = 30 * base::kSecond;
  // Requests of one peer address in handlers (or head checks) at once;
  // others from it wait, holding no thread, for one of them to return (see
  // HandlerShare). 0: no cap.
  std::size_t max_handlers_per_address = 0;
  // A set whose threads are all in handlers starts another thread once
  // none of those handlers has returned for this long (handlers that return
  // sooner free a thread themselves; a thread more would only add wake-ups).
  base::Duration thread_start_wait = 5 * base::kMillisecond;
  // Called on a serving thread once a handler has returned an answer whose
  // body has at least `large_answer_bytes` (what it took to build it has
  // just been freed), before the answer is written; it must not block.
  // Unset: nothing.
  std::function<void()> after_large_answer;
  std::size_t large_answer_bytes = 1 << 20;
};

class Server {
 public:
  explicit Server(HttpHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address`: ":3000" (every interface), "host:port"
  // or "[::1]:port"; port 0 picks a free port.
  base::Error Listen(std::string_view address);
  // The bound port (after Listen).
  int port() const;
  // Serves connections until Shutdown; fails only when serving cannot start.
  base::Error Serve();
  // Stops accepting, ends open connections, and waits for them and for
  // Serve to return.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen and Serve in one call.
base::Error ListenAndServe(std::string_view address, HttpHandler handler, ServerOptions options = {});

}  // namespace web
