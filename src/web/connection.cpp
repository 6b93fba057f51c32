#include "web/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/logger.h"
#include "web/context.h"
#include "web/response.h"
#include "web/response_head.h"

namespace web {

namespace {

// How long, and how many bytes, a connection closed after its last answer
// reads on, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
constexpr base::Duration kLingerTime = 2 * base::kSecond;
constexpr std::size_t kLingerBytes = 1 << 20;
// Reads take at most this much at a time.
constexpr std::size_t kReadChunk = 64 << 10;
// A client that keeps sending (a large body) is read this many chunks at a
// time; then its connection waits its turn behind the other ready
// connections of its set, which would otherwise wait until the body is in.
constexpr int kChunksPerTurn = 4;

// The answer to a request whose handler failed with an exception: 500, in
// JSON for a request whose Content-Type is exactly "application/json", as
// the console answers such a request's errors.
void AnswerPanic(const Request& req, ResponseWriter& w) {
  w = ResponseWriter();
  if (req.header.Get("Content-Type") == "application/json") {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(500);
    w.Write(ErrorJSON(StatusText(500)));
    return;
  }
  w.WriteHeader(500);
  w.Write(StatusText(500));
}

}  // namespace

Connection::Connection(ConnectionOwner* owner, int fd, ServingSet* set, std::string remote, std::string host)
    : owner_(owner),
      fd_(fd),
      set_(set),
      remote_(std::move(remote)),
      host_(std::move(host)),
      pace_(owner->opt.slow_body_grace, owner->opt.min_body_rate) {
  // The first request's header is timed from the opening.
  SetDeadline(owner_->header_timeout);
  evictable_at_.store(SteadyNow() + owner_->opt.slow_header_grace, std::memory_order_release);
}

Connection::~Connection() = default;

void Connection::Start() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = this;
  Hand();
  if (::epoll_ctl(set_->epfd, EPOLL_CTL_ADD, fd_, &ev) != 0) Close();  // not armed: still ours
}

void Connection::OnEvent() { Serve(true); }

void Connection::OnResume() { Serve(false); }

void Connection::Serve(bool readable) {
  // Pairs with the release in Hand(): what the last thread wrote is seen.
  (void)handoff_.load(std::memory_order_acquire);
  try {
    Drive(readable);
  } catch (const std::exception& e) {
    base::Std().Printf("http: connection {}: {}", remote_, e.what());
    Close();
  } catch (...) {
    base::Std().Printf("http: connection {} failed", remote_);
    Close();
  }
}

void Connection::ShutDownIfPast(std::int64_t now) {
  std::int64_t d = deadline_.load(std::memory_order_relaxed);
  // Taken as the serving thread may take it away (HoldDeadline): one of the
  // two has it, and a request that thread goes on to serve is not cut.
  if (d > 0 && d <= now && deadline_.compare_exchange_strong(d, kDeadlinePassed, std::memory_order_relaxed))
    ShutDown();
}

void Connection::ShutDown() { ::shutdown(fd_, SHUT_RDWR); }

bool Connection::Evict(std::int64_t seen) {
  if (seen <= 0 || !evictable_at_.compare_exchange_strong(seen, -1, std::memory_order_acq_rel)) return false;
  ShutDown();
  return true;
}

// Sets since when the connection may be evicted (0: not while it serves a
// request); false when it has been evicted already.
bool Connection::Evictable(std::int64_t at) {
  std::int64_t v = evictable_at_.load(std::memory_order_acquire);
  do {
    if (v < 0) return false;
  } while (!evictable_at_.compare_exchange_weak(v, at, std::memory_order_acq_rel));
  return true;
}

// From when the body being read, or the answer being written, counts as
// slow, `count` being its bytes so far (received, or written): the first
// call after `pacing_` was cleared starts it.
std::int64_t Connection::Paced(std::uint64_t count) {
  const std::int64_t now = SteadyNow();
  if (pacing_) {
    pace_.Arrived(count - paced_, now);
  } else {
    pacing_ = true;
    pace_.Start(now);
  }
  paced_ = count;
  return pace_.due();
}

void Connection::SetDeadline(base::Duration after) {
  deadline_.store(after > 0 ? SteadyNow() + after : 0, std::memory_order_relaxed);
}

// Stops the client's clock while the request waits on the server itself:
// takes the deadline away and gives what was left of it in `left` (0: there
// was none), for ResumeDeadline; false when the deadline passed first and
// the socket was shut down for it.
bool Connection::HoldDeadline(base::Duration& left) {
  const std::int64_t d = deadline_.exchange(0, std::memory_order_relaxed);
  if (d == kDeadlinePassed) return false;
  // Past but not yet swept: it is up again as soon as the clock runs.
  left = d > 0 ? std::max<std::int64_t>(d - SteadyNow(), 1) : 0;
  return true;
}

// Runs the client's clock again with what HoldDeadline left of it.
void Connection::ResumeDeadline(base::Duration left) { SetDeadline(left); }

// Steps the connection as far as it goes without waiting; ends by arming
// its next event or closing it, after which the Connection is not touched.
void Connection::Drive(bool readable) {
  int chunks = 0;       // read in this turn
  bool served = false;  // a request was put to its handler (or head check) in this turn
  for (;;) {
    switch (phase_) {
      case Phase::kWrite: {
        if (!WriteSome()) return;
        const bool next = after_ == After::kNextRequest;
        Written();
        readable = false;
        // One request a turn: the next one, sent ahead, is served after the
        // set's other ready connections.
        if (served && next && buf_.size() > 0) {
          Hand();
          owner_->Requeue(this);
          return;
        }
        break;
      }
      case Phase::kJudge:
      case Phase::kHandle: {
        if (!placed_ && !owner_->handler_share.Enter(host_, this)) return;  // resumed with a place
        placed_ = false;
        served = true;
        struct Leave {
          Connection& c;
          ~Leave() { c.LeaveHandler(); }
        } leave{*this};
        if (phase_ == Phase::kJudge) {
          Judge();
        } else {
          Handle();
        }
        break;
      }
      case Phase::kLinger:
        Drain();
        return;
      case Phase::kGone:
        Close();  // evicted to make room
        return;
      case Phase::kRead: {
        bool more = false;
        if (readable) {
          int got = Fill();
          if (got < 0) {
            Close();  // closed, reset or shut down: nothing more to answer
            return;
          }
          more = got > 0;
        }
        readable = false;
        if (!Feed()) {
          if (more && ++chunks < kChunksPerTurn) {
            readable = true;
            break;
          }
          Arm(EPOLLIN);  // reported again at once when more is there
          return;
        }
        break;
      }
    }
  }
}

// Reads what is there: -1 when the connection ended, 1 when more may wait,
// 0 when the socket is drained.
int Connection::Fill() {
  // For a request's header (before it, or while it arrives) at most what a
  // connection holds freely: requests sent ahead wait in the socket, not
  // here. Each read takes a little at least, so a long line still grows.
  const std::size_t most = reader_ && reader_->header_done()
                               ? kReadChunk
                               : std::clamp<std::size_t>(owner_->opt.free_header_bytes, 4096, kReadChunk);
  for (;;) {
    const std::size_t room = buf_.size() < most ? most - buf_.size() : 0;
    std::size_t want = std::clamp<std::size_t>(buf_.capacity() - buf_.size(), 4096, std::max<std::size_t>(room, 4096));
    auto space = buf_.prepare(want);
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    if (n == 0) return -1;
    buf_.commit(static_cast<std::size_t>(n));
    received_ += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < want) return 0;
    if (buf_.size() >= most) return 1;
  }
}

// Parses what the buffer holds; false when more bytes are needed (or the
// connection is idle), true when the next step (a write) is set.
bool Connection::Feed() {
  if (!reader_) {
    if (buf_.size() == 0) {
      // Idle: the buffer goes back until bytes arrive.
      buf_.shrink_to_fit();
      return false;
    }
    reader_.emplace(owner_->opt);
    // Whether it is signed in, its header tells (AdmitBody).
    owner_->body_room.SetSignedIn(hold_, false);
    pacing_ = false;
    request_start_ = SteadyNow();
    if (answered_) {
      // After an idle wait the header's time starts with its first byte.
      deadline_.store(request_start_ + owner_->header_timeout, std::memory_order_relaxed);
      if (!Evictable(request_start_ + owner_->opt.slow_header_grace)) {
        phase_ = Phase::kGone;
        return true;
      }
    }
  }
  for (;;) {
    std::size_t used = 0;
    RequestReader::State state =
        reader_->Parse(std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()), used);
    buf_.consume(used);
    if (reader_->header_done() && !body_timed_) {
      body_timed_ = true;
      deadline_.store(request_start_ + owner_->opt.read_timeout, std::memory_order_relaxed);
      // While its header is judged the connection stays; once its body is
      // awaited, it may go again after a stall (kNeedMore below).
      if (!Evictable(0)) {
        reader_.reset();
        phase_ = Phase::kGone;
        return true;
      }
    }
    switch (state) {
      case RequestReader::State::kNeedMore:
        if (!TakeRoom()) {
          Fail(503);
          return true;
        }
        // A body on its way may make room for a new client once it has
        // stopped arriving for the grace, or arrives too slowly after it.
        if (reader_->header_done() && !Evictable(Paced(received_))) {
          phase_ = Phase::kGone;
          return true;
        }
        return false;
      case RequestReader::State::kHeader:
        if (int status = AdmitBody()) {
          Fail(status);
          return true;
        }
        if (!TakeRoom()) {
          Fail(503);
          return true;
        }
        if (NeedsJudging()) {
          // The check is the server's time, not the client's: the request's
          // deadline stands still until it is over, and runs on for the
          // body after.
          if (!HoldDeadline(judge_left_)) {
            phase_ = Phase::kGone;
            return true;
          }
          phase_ = Phase::kJudge;
          return true;
        }
        if (reader_->expects_continue()) {
          body_deadline_ = deadline_.load(std::memory_order_relaxed);
          StartWrite("HTTP/1.1 100 Continue\r\n\r\n", After::kBody);
          return true;
        }
        continue;
      case RequestReader::State::kFailed:
        Fail(reader_->failure());
        return true;
      case RequestReader::State::kDone:
        if (!TakeRoom()) {
          Fail(503);
          return true;
        }
        // Served from here on: the connection stays, and the client's
        // deadlines are over.
        base::Duration left = 0;
        if (!Evictable(0) || !HoldDeadline(left)) {
          phase_ = Phase::kGone;
          return true;
        }
        phase_ = Phase::kHandle;
        return true;
    }
    return false;
  }
}

// Sets the limit of the body that follows the header: 0, or the status to
// refuse it with. Its room is taken as its bytes arrive (TakeRoom).
int Connection::AdmitBody() {
  if (!reader_->LimitBody()) return reader_->failure();
  owner_->body_room.SetSignedIn(hold_,
                                owner_->opt.signed_in && owner_->opt.signed_in(reader_->fields("Cookie")));
  return 0;
}

// Has the request hold room for what it keeps while it is read and served:
// its body so far and, beyond the options' free_header_bytes, its header (and
// trailer) and the connection's read buffer, which first gives back what it
// does not use when that is most of it; false when that passes a limit of
// the body room. Once its header is whole, each copy of it counts: the
// reader's, the Request's (made for the head check and for the handler) and
// the path's segments the router decodes from it, so that a long request
// line holds no more than its room says.
bool Connection::TakeRoom() {
  const std::size_t free = owner_->opt.free_header_bytes;
  if (buf_.capacity() > free && buf_.size() < buf_.capacity() / 2) buf_.shrink_to_fit();
  const std::size_t header =
      reader_->header_bytes() + reader_->request_bytes() + reader_->target_bytes() + buf_.capacity();
  return owner_->body_room.Take(hold_, host_, reader_->body_capacity() + (header > free ? header - free : 0));
}

// Whether the header of a request whose body follows goes to the owner's
// head check (phase kJudge) before the body is read: not when there is
// none, nor when the body came whole with its header (it costs nothing more
// to read: the request is judged once, when it is served), nor when the
// target does not parse (answered 400 once the request is in, as ever).
bool Connection::NeedsJudging() {
  if (!owner_->opt.head_check) return false;
  if (auto length = reader_->body_length(); length && buf_.size() >= *length) return false;
  Request head;
  return reader_->Head(head);
}

// Puts the header to the owner's head check. Passed: the body is read on
// (after "100 Continue" when the client waits for it), the request's
// deadline running again. Refused: its answer is set to be written, the
// body left unread, and the connection closes after. The check may wait
// (on the store, say).
void Connection::Judge() {
  Request head;
  (void)reader_->Head(head);
  head.remote_addr = remote_;
  ResponseWriter w;
  bool passed = true;
  InHandler([&] {
    try {
      passed = owner_->opt.head_check(head, w);
    } catch (const std::exception& e) {
      // Not a refusal: the request is read and served, and fails there.
      base::Std().Printf("http: head check of {} failed: {}", remote_, e.what());
    } catch (...) {
      base::Std().Printf("http: head check of {} failed", remote_);
    }
  });
  if (passed) {
    ResumeDeadline(judge_left_);
    phase_ = Phase::kRead;
    if (reader_->expects_continue()) {
      body_deadline_ = deadline_.load(std::memory_order_relaxed);
      StartWrite("HTTP/1.1 100 Continue\r\n\r\n", After::kBody);
    }
    return;
  }
  reader_.reset();
  body_timed_ = false;
  owner_->body_room.Give(hold_, host_);
  Answer(head, w, false);
}

// The request served in this turn has left its handler (or head check):
// its address's place goes to the first of its requests waiting for one,
// which is queued to be served with it, or is free again.
void Connection::LeaveHandler() {
  if (Connection* next = owner_->handler_share.Leave(host_)) {
    next->placed_ = true;
    next->Hand();
    owner_->Requeue(next);
  }
}

// Runs `serve` (a handler or the head check, which may block) with the
// set's count of threads in handlers: if it takes the set's last thread not
// in a handler and blocks, another thread takes its place.
void Connection::InHandler(const std::function<void()>& serve) {
  ServingSet& s = *set_;
  // Sequentially consistent with the pair of steps of a spare thread that
  // ends (Server::Impl::Retire): either this sees that thread gone and tells
  // the owner, or it sees this handler and stays.
  if (s.in_handler.fetch_add(1) + 1 >= s.threads.load()) {
    s.last_short.store(SteadyNow(), std::memory_order_relaxed);
    owner_->ShortOfThreads(s);
  }
  struct Leave {
    ServingSet& s;
    ~Leave() {
      s.finished.fetch_add(1, std::memory_order_relaxed);
      s.in_handler.fetch_sub(1, std::memory_order_acq_rel);
    }
  } leave{s};
  serve();
}

// Sets the answer in `w` to `req` to be written; the connection waits for
// the next request after it when `keep_alive`, else it closes.
void Connection::Answer(const Request& req, ResponseWriter& w, bool keep_alive) {
  if (owner_->closing.load(std::memory_order_relaxed)) keep_alive = false;
  answer_at_ = SteadyNow();
  if (owner_->opt.after_large_answer && w.body().size() >= owner_->opt.large_answer_bytes)
    owner_->opt.after_large_answer();
  int status = w.status();
  bool no_body = status < 200 || status == 204 || status == 304;
  StartWrite(FormatHead(req.version, status, w.FinalHeader(), w.body().size(), !no_body, keep_alive),
             keep_alive ? After::kNextRequest : After::kClose);
  if (no_body || req.method == "HEAD") return;
  if (w.shared_body()) {
    body_ = w.body();
    body_owner_ = w.body_owner();
  } else {
    body_store_ = std::move(w.mutable_body());
    body_ = body_store_;
  }
  // Whose answer it is, should it wait for its client (HoldAnswer).
  if (owner_->opt.signed_in) {
    for (std::string_view v : req.header.Values("Cookie")) answer_cookies_.Add("Cookie", v);
  }
}

// Runs the handler and sets its answer to be written.
void Connection::Handle() {
  Request req;
  bool keep_alive = false;
  if (!reader_->Take(req, keep_alive)) {
    Fail(reader_->failure());
    return;
  }
  req.remote_addr = remote_;
  reader_.reset();
  body_timed_ = false;
  struct Release {
    Connection& c;
    Request& req;
    ~Release() {
      // The body and the copies of the header go before their room is
      // given back.
      req = Request();
      c.owner_->body_room.Give(c.hold_, c.host_);
    }
  } release{*this, req};

  ResponseWriter w;
  InHandler([&] {
    try {
      owner_->handler(req, w);
    } catch (const std::exception& e) {
      base::Std().Printf("http: panic serving {}: {}", remote_, e.what());
      AnswerPanic(req, w);
    } catch (...) {
      AnswerPanic(req, w);
    }
  });
  Answer(req, w, keep_alive);
}

// Answers a request that cannot be served and closes the connection; in
// JSON when its header was read and its Content-Type is exactly
// "application/json", as the console answers such a request's errors.
void Connection::Fail(int status) {
  const bool json = reader_ && reader_->fields("Content-Type").Get("Content-Type") == "application/json";
  reader_.reset();
  owner_->body_room.Give(hold_, host_);
  StartWrite(PlainAnswer(status, json), After::kClose);
}

void Connection::StartWrite(std::string h, After then) {
  head_ = std::move(h);
  body_ = {};
  written_ = 0;
  write_timed_ = false;
  pacing_ = false;
  after_ = then;
  phase_ = Phase::kWrite;
}

// Writes what it can of the head and the body; false when it waits for the
// socket (armed) or the connection ended (closed).
bool Connection::WriteSome() {
  std::size_t total = head_.size() + body_.size();
  while (written_ < total) {
    iovec iov[2];
    int n_iov = 0;
    if (written_ < head_.size()) {
      iov[n_iov++] = {head_.data() + written_, head_.size() - written_};
      if (!body_.empty()) iov[n_iov++] = {const_cast<char*>(body_.data()), body_.size()};
    } else {
      std::size_t off = written_ - head_.size();
      iov[n_iov++] = {const_cast<char*>(body_.data()) + off, body_.size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n_iov);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!write_timed_) {
          write_timed_ = true;
          SetDeadline(owner_->opt.write_timeout);
        }
        // The client takes the answer no faster than it is written: what
        // waits for it holds room, and it may make room for a new client
        // once it takes it too slowly.
        if (!HoldAnswer() || !Evictable(Paced(written_))) {
          Close();
          return false;
        }
        Arm(EPOLLOUT);
      } else {
        Close();
      }
      return false;
    }
    written_ += static_cast<std::size_t>(n);
  }
  return true;
}

// Has the answer waiting for its client hold room for the bytes the
// connection keeps of it (its head and a body of its own, not one it
// shares); false when that would pass a limit of the room (which logs it).
bool Connection::HoldAnswer() {
  if (after_ == After::kBody) return true;  // "100 Continue": the request holds the room
  if (hold_.bytes == 0) {
    owner_->body_room.SetSignedIn(hold_, owner_->opt.signed_in && !answer_cookies_.fields().empty() &&
                                             owner_->opt.signed_in(answer_cookies_));
  }
  return owner_->body_room.Take(hold_, host_, head_.capacity() + body_store_.capacity());
}

// The answer is out: wait for the next request, read the body, or close.
void Connection::Written() {
  head_.clear();
  body_ = {};
  body_owner_.reset();
  std::string().swap(body_store_);
  answer_cookies_ = Headers();
  phase_ = Phase::kRead;
  // The room the answer held while it waited (the request's own was given
  // back when it was answered; a body after "100 Continue" keeps its own).
  if (after_ != After::kBody) owner_->body_room.Give(hold_, host_);
  switch (after_) {
    case After::kNextRequest:
      answered_ = true;
      if (buf_.size() > 0) {
        // The next request came while this one was served: it waits for
        // its turn (Drive), which is the server's time, not the client's.
        // The connection stays, untimed, until Feed times it as it is
        // served.
        deadline_.store(0, std::memory_order_relaxed);
        (void)Evictable(0);
        return;
      }
      SetDeadline(owner_->opt.idle_timeout);
      // Idle: it may make room for a new client from now on, the longest
      // idle first, counted from when its answer was ready (it was not
      // evictable while it served, so nothing changed that meanwhile).
      (void)Evictable(answer_at_);
      return;
    case After::kBody:
      deadline_.store(body_deadline_, std::memory_order_relaxed);
      return;
    case After::kClose:
      // Shut the sending side and read on for a while, so that unread bytes
      // do not reset the connection before the client has the answer.
      ::shutdown(fd_, SHUT_WR);
      phase_ = Phase::kLinger;
      dropped_ = 0;
      buf_.consume(buf_.size());
      buf_.shrink_to_fit();
      SetDeadline(kLingerTime);
      return;
  }
}

// Reads and drops what the client still sends, until it closes or has sent
// too much (closed), or the socket is drained (armed).
void Connection::Drain() {
  char sink[16 << 10];
  for (;;) {
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Close();
      return;
    }
    dropped_ += static_cast<std::size_t>(n);
    if (dropped_ >= kLingerBytes) {
      Close();
      return;
    }
  }
  Arm(EPOLLIN);
}

// Publishes what this thread wrote to the thread that takes the next event.
// The kernel orders the two (the event is armed after this and reported
// after that), but only an atomic says so to the language, and to race
// checkers.
void Connection::Hand() { handoff_.store(handoff_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

// Has the connection's next event reported to one serving thread. Once
// armed, the Connection may be another thread's (and gone): nothing of it is
// touched after.
void Connection::Arm(std::uint32_t events) {
  int epfd = set_->epfd, sock = fd_;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = this;
  Hand();
  if (::epoll_ctl(epfd, EPOLL_CTL_MOD, sock, &ev) != 0) Close();  // not armed: still ours
}

void Connection::Close() {
  reader_.reset();
  owner_->body_room.Give(hold_, host_);
  owner_->Closed(this);
  delete this;
}

}  // namespace web
