// The only translation unit that includes Boost.Beast (for its request
// parser; sockets are plain descriptors).
//
// How a connection is served: every connection sits in one of a few epoll
// sets (the listener in the first), each armed for one event at a time
// (EPOLLONESHOT), and each set has its own threads waiting on it. The thread
// that takes a connection's event serves it as far as it goes without
// waiting: reads what is there, parses it, runs the handler, writes the
// answer, and parses whatever followed; then it arms the connection's next
// event (readable, or writable when the socket is full) and waits again. So a
// busy keep-alive connection costs one wake-up per request and no hand-over
// between threads, and an idle connection costs its socket and a Conn,
// nothing else: its read buffer is given back between requests.
//
// A handler may block (on a cluster that does not answer, say) and holds its
// thread meanwhile. So that a set never runs out of threads to serve its
// other connections, a thread that starts a handler while every other thread
// of its set is in a handler too starts one more thread for the set, up to
// the process-wide most (beyond it the set waits for one of its handlers, as
// a fixed pool would). Threads beyond a set's base count end once the set has
// not been short of threads for a while.
//
// Time limits are deadlines kept in each Conn and checked by the thread that
// called Serve a few times per shortest limit; a connection past its
// deadline is shut down, which ends whatever it waits for.
//
// A Conn is driven by one thread at a time, the one that took its event
// (armed once, reported once). Only its deadline and its descriptor (for
// shutdown, under the server's mutex) are touched from elsewhere.
#include "web/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/logger.h"
#include "web/http_date.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// How long, and how many bytes, a connection closed after its last answer
// reads on, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
constexpr base::Duration kLingerTime = 2 * base::kSecond;
constexpr std::size_t kLingerBytes = 1 << 20;
// Reads take at most this much at a time.
constexpr std::size_t kReadChunk = 64 << 10;
// Serving threads that wait on one readiness set (its base count).
constexpr int kThreadsPerSet = 4;
// Accept failures are retried after a pause that doubles up to the maximum.
constexpr base::Duration kFirstBackoff = 5 * base::kMillisecond;
constexpr base::Duration kMaxBackoff = base::kSecond;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

std::string PlainAnswer(int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      text, text.size(), text);
}

// The Date field's value for now, formatted once a second per thread.
const std::string& DateNow() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    second = s;
    text = FormatHTTPDate(now);
  }
  return text;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// The status line and header fields of the answer to a request of `version`
// (10 or 11). A field whose name is no token is left out; line breaks in a
// value become spaces, so a handler cannot start a field or a body of its own.
std::string FormatHead(int version, int status, const Headers& h, std::size_t body_size, bool with_length,
                       bool keep_alive) {
  std::string out;
  out.reserve(256);
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, status, StatusText(status));
  for (const auto& [k, v] : h.fields()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
    if (!IsToken(k)) continue;
    out += k;
    out += ": ";
    for (char c : v) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  if (!h.Has("Date")) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  if (with_length) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body_size);
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Maps a parse failure to the status it is answered with.
int StatusOf(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Splits a comma-separated header list into its trimmed, non-empty items.
void SplitList(std::string_view v, std::vector<std::string_view>& out) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

// Reads one request from bytes as they arrive: Beast's parser behind checks
// of our own that the parser lacks. Header bytes are scanned before the parser
// sees them, for obsolete line folding (400) and for a field line longer than
// the parser can store (431). Once the header is complete its framing is
// checked: a Transfer-Encoding must end in "chunked", name it once, and come
// neither with Content-Length nor in an HTTP/1.0 request (400); another coding
// before "chunked" is not supported (501). Chunk lines and the trailer, which
// wait in the buffer until they are whole, are bounded like the header (431).
// An exception of the parser fails the request, never the caller.
//
// Thread safety: belongs to one connection.
class RequestReader {
 public:
  enum class State { kNeedMore, kHeader, kDone, kFailed };

  explicit RequestReader(const ServerOptions& opt) : max_header_(opt.max_header_bytes) {
    parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
    parser_.body_limit(opt.max_body_bytes);
  }

  // Parses what `buf` holds and consumes it. kHeader: the header is
  // complete and a body follows; call LimitBody, then Parse again (after
  // "100 Continue" when the client waits for it). kFailed: answer failure().
  State Parse(beast::flat_buffer& buf) {
    for (;;) {
      if (!header_done_) {
        if (int status = Scan(buf)) return Fail(status);
      }
      if (buf.size() == 0) return State::kNeedMore;
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_.put(buf.data(), ec);
      } catch (const std::length_error&) {
        // A field (of the trailer, too) longer than the parser can store.
        return Fail(431);
      } catch (const std::exception&) {
        return Fail(400);
      }
      buf.consume(used);
      if (!header_done_) scanned_ -= std::min(scanned_, used);
      if (ec == http::error::need_more) {
        if (header_done_ && buf.size() >= max_header_) return Fail(431);
        return State::kNeedMore;
      }
      if (ec) return Fail(StatusOf(ec));
      if (!header_done_ && parser_.is_header_done()) {
        header_done_ = true;
        const auto& m = parser_.get();
        header_fields_ = static_cast<std::size_t>(std::distance(m.begin(), m.end()));
        if (int status = CheckFraming()) return Fail(status);
        if (int status = CheckHost()) return Fail(status);
        if (!parser_.is_done()) return State::kHeader;
      }
      if (parser_.is_done()) return State::kDone;
      if (used == 0) return State::kNeedMore;
    }
  }

  // After kHeader: the body may be at most `limit` bytes. False (and
  // failure() 413) when its stated length is longer.
  bool LimitBody(std::size_t limit) {
    auto length = parser_.content_length();
    if (length && *length > limit) {
      failure_ = 413;
      return false;
    }
    parser_.body_limit(limit);
    parser_.eager(true);
    return true;
  }
  // The body's stated length; none for a chunked body.
  std::optional<std::uint64_t> content_length() const {
    auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  // Whether the client waits for "100 Continue" before it sends the body.
  bool expects_continue() {
    return EqualFold(std::string_view(parser_.get()[http::field::expect]), "100-continue");
  }
  // Whether the body comes in chunks (after the header).
  bool chunked() const { return parser_.chunked(); }
  // The body bytes held so far (with room reserved for more).
  std::size_t body_capacity() { return parser_.get().body().capacity(); }

  // Whether the whole header has arrived.
  bool header_done() const { return header_done_; }
  // The status to answer a failed request with.
  int failure() const { return failure_; }
  http::request<http::string_body>& message() { return parser_.get(); }
  // How many of the message's fields came in the header (the trailer's
  // follow them).
  std::size_t header_fields() const { return header_fields_; }

 private:
  // The longest field line the parser can store (its lengths are 16 bits).
  static constexpr std::size_t kMaxFieldLine = 65535 - 4;

  State Fail(int status) {
    failure_ = status;
    return State::kFailed;
  }

  // Scans the buffered header bytes not yet scanned, up to the header's end.
  int Scan(const beast::flat_buffer& buf) {
    auto data = static_cast<const char*>(buf.data().data());
    for (std::size_t n = buf.size(); scanned_ < n && !scan_done_; ++scanned_) {
      char c = data[scanned_];
      if (c == '\n') {
        bool blank = line_ == 0 || (line_ == 1 && prev_cr_);
        if (blank && !first_line_) scan_done_ = true;
        if (!blank) first_line_ = false;
        line_ = 0;
        prev_cr_ = false;
        continue;
      }
      // A field line that starts with white space continues the one before.
      if (line_ == 0 && !first_line_ && (c == ' ' || c == '\t')) return 400;
      prev_cr_ = c == '\r';
      if (++line_ > kMaxFieldLine && !first_line_) return 431;
    }
    return 0;
  }

  // An HTTP/1.1 request names its host once.
  int CheckHost() {
    const auto& m = parser_.get();
    if (m.version() < 11) return 0;
    int hosts = 0;
    for (const auto& f : m) {
      if (f.name() == http::field::host) hosts++;
    }
    return hosts == 1 ? 0 : 400;
  }

  int CheckFraming() {
    const auto& m = parser_.get();
    std::vector<std::string_view> codings;
    bool chunked = false;
    for (const auto& f : m) {
      if (f.name() == http::field::transfer_encoding) {
        chunked = true;
        SplitList(f.value(), codings);
      }
    }
    if (!chunked) return 0;
    if (m.version() < 11 || m.find(http::field::content_length) != m.end()) return 400;
    if (codings.empty() || !EqualFold(codings.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < codings.size(); i++) {
      if (EqualFold(codings[i], "chunked")) return 400;
    }
    return codings.size() > 1 ? 501 : 0;
  }

  std::size_t max_header_;
  http::request_parser<http::string_body> parser_;
  std::size_t scanned_ = 0;  // bytes of the buffer's header part already scanned
  std::size_t line_ = 0;     // bytes of the current header line so far
  bool prev_cr_ = false;
  bool first_line_ = true;
  bool scan_done_ = false;
  bool header_done_ = false;
  std::size_t header_fields_ = 0;
  int failure_ = 0;
};

}  // namespace

struct Server::Impl {
  struct Conn;

  HttpHandler handler;
  ServerOptions opt;
  int listen_fd = -1;
  base::Duration header_timeout = 0;  // never longer than read_timeout
  base::Duration sweep_every = 0;

  // One readiness set and the count of its threads. `base` is fixed before
  // its threads start; the counters change as threads come and go and as
  // handlers start and end.
  struct Set {
    int epfd = -1;
    int base = 0;                              // threads it keeps
    std::atomic<int> threads{0};               // serving threads waiting on it
    std::atomic<int> in_handler{0};            // of them, running a handler
    std::atomic<std::int64_t> last_short{0};   // when a handler last took its last spare thread
  };
  // A serving thread; `done` once it has ended its loop for good (mu).
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  // Built by Serve: the readiness sets (the listener is in the first), and
  // the descriptor, in every set, that wakes all threads to stop.
  std::vector<std::unique_ptr<Set>> sets;
  int wake_fd = -1;
  int spare_idle_ms = 0;  // how long a surplus thread may idle, in epoll_wait's unit
  std::list<Worker> workers;       // mu
  int thread_count = 0;            // serving threads running (mu)
  int thread_cap = 0;              // the most serving threads at once
  std::int64_t thread_cap_logged = 0;  // when reaching thread_cap was last logged (mu)
  std::size_t next_set = 0;  // the set the next connection joins (mu)
  std::atomic<bool> closing{false};  // no more keep-alive

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
  std::size_t open = 0;  // connections accepted and not yet closed
  std::size_t cap = 0;   // the most connections open at once
  bool accept_paused = false;     // at the cap; resumed as connections close
  std::int64_t accept_retry = 0;  // when to accept again after a failure; 0: not waiting
  base::Duration backoff = 0;
  std::int64_t cap_logged = 0;  // when reaching the cap was last logged
  std::unordered_set<Conn*> conns;
  std::unordered_map<std::string, std::size_t> per_address;  // open connections by peer address
  std::int64_t address_cap_logged = 0;  // when refusing a peer over its cap was last logged

  // Body bytes taken by requests being read or served (see Conn::Reserve).
  std::atomic<std::size_t> buffered{0};
  std::atomic<std::int64_t> buffer_full_logged{0};

  // Logs, at most once a minute, that a body was refused for want of room.
  void LogBufferFull(std::size_t held) {
    std::int64_t now = Now(), last = buffer_full_logged.load(std::memory_order_relaxed);
    if (last != 0 && now - last < base::kMinute) return;
    if (!buffer_full_logged.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    base::Std().Printf("http: request bodies hold {} bytes, near the most allowed; new bodies are refused with 503",
                       held);
  }

  // Tags of the two descriptors in the readiness sets that are no connection.
  char listen_tag = 0, wake_tag = 0;

  // One serving thread of the set `s`: takes one ready descriptor at a time
  // and serves it, until the server stops or the thread is not needed.
  void Work(Set& s, Worker& self);
  // Starts one more thread for `s` if every thread of it runs a handler and
  // the process-wide most allows it; true when `s` has a spare thread after.
  void AddThread(Set& s);
  // Starts a serving thread for `s` (mu held); false when the system refused.
  bool StartThread(Set& s);
  // Ends `self`'s loop if `s` has more threads than its base, has not been
  // short of threads for the idle time, and keeps a thread out of handlers
  // without it; true when the thread is to return.
  bool Retire(Set& s, Worker& self);
  // Joins the threads that have ended (mu held by `l`, released meanwhile).
  void Reap(std::unique_lock<std::mutex>& l);
  // Accepts what waits in the listen queue (the listener's event is ours).
  void AcceptSome();
  // Has the listener's next readiness reported, unless stopping (mu held).
  void ArmListener();
  // Shuts down connections past their deadline and retries accepting when
  // due (mu held).
  void Sweep(std::int64_t now);
  // Called by a Conn's owner as it goes; the Conn is deleted after.
  void Closed(Conn* c);
  // Answers 503 on a new connection from `host`, which has `open_from`
  // open already, and closes it (mu held).
  void RefuseOverAddressCap(int fd, const std::string& host, std::size_t open_from);
};

// One connection; see the top of the file.
struct Server::Impl::Conn {
  enum class Phase { kRead, kWrite, kLinger };
  enum class After { kNextRequest, kBody, kClose };

  Conn(Impl* im, int fd, Set* set) : im(im), fd(fd), set(set) {}

  // Serves the connection's readiness event on the thread that took it.
  void OnEvent() {
    // Pairs with the release in Hand(): what the last thread wrote is seen.
    (void)handoff.load(std::memory_order_acquire);
    try {
      Drive(true);
    } catch (const std::exception& e) {
      base::Std().Printf("http: connection {}: {}", remote, e.what());
      Close();
    } catch (...) {
      base::Std().Printf("http: connection {} failed", remote);
      Close();
    }
  }

  void SetDeadline(base::Duration after) { deadline.store(after > 0 ? Now() + after : 0, std::memory_order_relaxed); }

  // Steps the connection as far as it goes without waiting; ends by arming
  // its next event or closing it, after which the Conn is not touched.
  void Drive(bool readable) {
    for (;;) {
      switch (phase) {
        case Phase::kWrite:
          if (!WriteSome()) return;
          Written();
          readable = false;
          break;
        case Phase::kLinger:
          Drain();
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
            if (more) {
              readable = true;
              break;
            }
            Arm(EPOLLIN);
            return;
          }
          break;
        }
      }
    }
  }

  // Reads what is there: -1 when the connection ended, 1 when more may wait,
  // 0 when the socket is drained.
  int Fill() {
    for (;;) {
      std::size_t want = std::clamp<std::size_t>(buf.capacity() - buf.size(), 4096, kReadChunk);
      auto space = buf.prepare(want);
      ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
      if (n == 0) return -1;
      buf.commit(static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < want) return 0;
      if (buf.size() >= kReadChunk) return 1;
    }
  }

  // Parses what the buffer holds; false when more bytes are needed (or the
  // connection is idle), true when the next step (a write) is set.
  bool Feed() {
    if (!reader) {
      if (buf.size() == 0) {
        // Idle: the buffer goes back until bytes arrive.
        buf.shrink_to_fit();
        return false;
      }
      reader.emplace(im->opt);
      request_start = Now();
      deadline.store(request_start + im->header_timeout, std::memory_order_relaxed);
    }
    for (;;) {
      RequestReader::State state = reader->Parse(buf);
      if (reader->header_done() && !body_timed) {
        body_timed = true;
        deadline.store(request_start + im->opt.read_timeout, std::memory_order_relaxed);
      }
      switch (state) {
        case RequestReader::State::kNeedMore:
          if (!ReserveChunked()) {
            Fail(503);
            return true;
          }
          return false;
        case RequestReader::State::kHeader:
          if (int status = AdmitBody()) {
            Fail(status);
            return true;
          }
          if (reader->expects_continue()) {
            body_deadline = deadline.load(std::memory_order_relaxed);
            StartWrite("HTTP/1.1 100 Continue\r\n\r\n", After::kBody);
            return true;
          }
          continue;
        case RequestReader::State::kFailed:
          Fail(reader->failure());
          return true;
        case RequestReader::State::kDone:
          if (!ReserveChunked()) {
            Fail(503);
            return true;
          }
          SetDeadline(0);
          Handle();
          return true;
      }
      return false;
    }
  }

  // Sets the limit of the body that follows the header and takes room for
  // it: 0, or the status to refuse it with.
  int AdmitBody() {
    auto& m = reader->message();
    std::size_t limit = im->opt.max_body_bytes;
    if (im->opt.body_limit) {
      std::string_view target(m.target().data(), m.target().size());
      auto parsed = ParseTarget(target);
      std::string_view method(m.method_string().data(), m.method_string().size());
      if (parsed) limit = std::min(limit, im->opt.body_limit(method, parsed->raw_path));
    }
    if (!reader->LimitBody(limit)) return reader->failure();
    if (auto length = reader->content_length(); length && !Reserve(static_cast<std::size_t>(*length))) return 503;
    return 0;
  }

  // Has `bytes` of the process-wide body room taken for this request (more
  // than it holds already); false when that would pass the cap.
  bool Reserve(std::size_t bytes) {
    if (bytes <= reserved || im->opt.max_buffered_body_bytes == 0) return true;
    std::size_t more = bytes - reserved;
    std::size_t held = im->buffered.load(std::memory_order_relaxed);
    do {
      if (held + more > im->opt.max_buffered_body_bytes) {
        im->LogBufferFull(held);
        return false;
      }
    } while (!im->buffered.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
    reserved = bytes;
    return true;
  }
  // A chunked body takes room as it comes (a body of stated length took
  // its room at once).
  bool ReserveChunked() {
    if (!reader->header_done() || !reader->chunked()) return true;
    return Reserve(reader->body_capacity());
  }
  // Gives the request's body room back.
  void Unreserve() {
    if (reserved == 0) return;
    im->buffered.fetch_sub(reserved, std::memory_order_relaxed);
    reserved = 0;
  }

  // Runs the handler and sets its answer to be written.
  void Handle() {
    auto& breq = reader->message();
    Request req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    auto target = ParseTarget(req.target);
    if (!target) {
      Fail(400);
      return;
    }
    req.path = std::move(target->path);
    req.raw_path = std::move(target->raw_path);
    req.raw_query = std::move(target->raw_query);
    req.version = static_cast<int>(breq.version());
    std::size_t fields = reader->header_fields();
    for (auto it = breq.begin(); fields > 0; ++it, --fields) req.header.Add(it->name_string(), it->value());
    req.host = std::string(req.header.Get("Host"));
    req.body = std::move(breq.body());
    req.remote_addr = remote;
    bool keep_alive = breq.keep_alive();
    reader.reset();
    body_timed = false;
    struct Release {
      Conn& c;
      Request& req;
      ~Release() {
        // The body goes before its room is given back.
        std::string().swap(req.body);
        c.Unreserve();
      }
    } release{*this, req};

    ResponseWriter w;
    // The handler may block: if it takes the set's last thread not in a
    // handler, another one takes its place.
    Set& s = *set;
    // Sequentially consistent with Retire's pair of steps: either this sees
    // a retiring thread gone and adds one, or Retire sees this handler and
    // stays.
    if (s.in_handler.fetch_add(1) + 1 >= s.threads.load()) {
      s.last_short.store(Now(), std::memory_order_relaxed);
      im->AddThread(s);
    }
    struct Leave {
      Set& s;
      ~Leave() { s.in_handler.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{s};
    try {
      im->handler(req, w);
    } catch (const std::exception& e) {
      base::Std().Printf("http: panic serving {}: {}", remote, e.what());
      w = ResponseWriter();
      w.WriteHeader(500);
      w.Write("Internal Server Error");
    } catch (...) {
      w = ResponseWriter();
      w.WriteHeader(500);
      w.Write("Internal Server Error");
    }
    if (im->closing.load(std::memory_order_relaxed)) keep_alive = false;
    int status = w.status();
    bool no_body = status < 200 || status == 204 || status == 304;
    StartWrite(FormatHead(req.version, status, w.FinalHeader(), w.body().size(), !no_body, keep_alive),
               keep_alive ? After::kNextRequest : After::kClose);
    if (no_body || req.method == "HEAD") return;
    if (w.shared_body()) {
      body = w.body();
      body_owner = w.body_owner();
    } else {
      body_store = std::move(w.mutable_body());
      body = body_store;
    }
  }

  // Answers a request that cannot be served and closes the connection.
  void Fail(int status) {
    reader.reset();
    Unreserve();
    StartWrite(PlainAnswer(status), After::kClose);
  }

  void StartWrite(std::string h, After then) {
    head = std::move(h);
    body = {};
    written = 0;
    write_timed = false;
    after = then;
    phase = Phase::kWrite;
  }

  // Writes what it can of the head and the body; false when it waits for
  // the socket (armed) or the connection ended (closed).
  bool WriteSome() {
    std::size_t total = head.size() + body.size();
    while (written < total) {
      iovec iov[2];
      int n_iov = 0;
      if (written < head.size()) {
        iov[n_iov++] = {head.data() + written, head.size() - written};
        if (!body.empty()) iov[n_iov++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        std::size_t off = written - head.size();
        iov[n_iov++] = {const_cast<char*>(body.data()) + off, body.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(n_iov);
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!write_timed) {
            write_timed = true;
            SetDeadline(im->opt.write_timeout);
          }
          Arm(EPOLLOUT);
        } else {
          Close();
        }
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The answer is out: wait for the next request, read the body, or close.
  void Written() {
    head.clear();
    body = {};
    body_owner.reset();
    std::string().swap(body_store);
    phase = Phase::kRead;
    switch (after) {
      case After::kNextRequest:
        SetDeadline(im->opt.idle_timeout);
        return;
      case After::kBody:
        deadline.store(body_deadline, std::memory_order_relaxed);
        return;
      case After::kClose:
        // Shut the sending side and read on for a while, so that unread
        // bytes do not reset the connection before the client has the
        // answer.
        ::shutdown(fd, SHUT_WR);
        phase = Phase::kLinger;
        dropped = 0;
        buf.consume(buf.size());
        buf.shrink_to_fit();
        SetDeadline(kLingerTime);
        return;
    }
  }

  // Reads and drops what the client still sends, until it closes or has
  // sent too much (closed), or the socket is drained (armed).
  void Drain() {
    char sink[16 << 10];
    for (;;) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        Close();
        return;
      }
      dropped += static_cast<std::size_t>(n);
      if (dropped >= kLingerBytes) {
        Close();
        return;
      }
    }
    Arm(EPOLLIN);
  }

  // Publishes what this thread wrote to the thread that takes the next
  // event. The kernel orders the two (the event is armed after this and
  // reported after that), but only an atomic says so to the language, and to
  // race checkers.
  void Hand() { handoff.store(handoff.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Has the connection's next event reported to one serving thread. Once
  // armed, the Conn may be another thread's (and gone): nothing of it is
  // touched after.
  void Arm(std::uint32_t events) {
    int epfd = set->epfd, sock = fd;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = this;
    Hand();
    if (::epoll_ctl(epfd, EPOLL_CTL_MOD, sock, &ev) != 0) Close();  // not armed: still ours
  }

  void Close() {
    reader.reset();
    Unreserve();
    im->Closed(this);
    delete this;
  }

  Impl* im;
  const int fd;
  Set* const set;  // the readiness set it belongs to
  std::string remote;
  std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds; 0: none
  std::atomic<std::uint32_t> handoff{0};  // see Hand()
  Phase phase = Phase::kRead;
  beast::flat_buffer buf;
  std::optional<RequestReader> reader;
  std::int64_t request_start = 0;
  std::int64_t body_deadline = 0;  // the request's, while "100 Continue" is sent
  bool body_timed = false;         // the deadline is the whole request's
  // The answer being written and what follows it.
  std::string head;
  std::string_view body;
  std::string body_store;
  std::shared_ptr<const void> body_owner;
  std::size_t written = 0;
  bool write_timed = false;
  After after = After::kNextRequest;
  std::size_t dropped = 0;  // while lingering
  std::size_t reserved = 0;  // body bytes taken from the process-wide room
  std::string host;          // the peer's address without its port
};

void Server::Impl::Work(Set& s, Worker& self) {
  for (;;) {
    epoll_event ev{};
    // A thread beyond the set's base count wakes now and then to see
    // whether it is still needed.
    int timeout = s.threads.load(std::memory_order_relaxed) > s.base ? spare_idle_ms : -1;
    int n = ::epoll_wait(s.epfd, &ev, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Std().Printf("http: wait: {}", std::strerror(errno));
      std::lock_guard<std::mutex> l(mu);
      s.threads.fetch_sub(1, std::memory_order_acq_rel);
      thread_count--;
      self.done = true;
      return;
    }
    if (n == 1) {
      if (ev.data.ptr == &wake_tag) return;
      if (ev.data.ptr == &listen_tag) {
        try {
          AcceptSome();
        } catch (const std::exception& e) {
          base::Std().Printf("http: accept: {}", e.what());
          std::lock_guard<std::mutex> l(mu);
          ArmListener();
        }
      } else {
        static_cast<Conn*>(ev.data.ptr)->OnEvent();
      }
    }
    if (Retire(s, self)) return;
  }
}

void Server::Impl::AddThread(Set& s) {
  std::lock_guard<std::mutex> l(mu);
  if (stopping) return;
  // Another thread may have added one meanwhile.
  if (s.in_handler.load(std::memory_order_acquire) < s.threads.load(std::memory_order_acquire)) return;
  if (thread_count >= thread_cap) {
    std::int64_t now = Now();
    if (thread_cap_logged == 0 || now - thread_cap_logged > base::kMinute) {
      thread_cap_logged = now;
      base::Std().Printf("http: {} serving threads, the most allowed, and all of a set in handlers; "
                         "its connections wait for one to finish",
                         thread_count);
    }
    return;
  }
  (void)StartThread(s);
}

bool Server::Impl::StartThread(Set& s) {
  workers.emplace_back();
  Worker& w = workers.back();
  try {
    w.thread = std::thread([this, &s, &w] { Work(s, w); });
  } catch (const std::system_error& e) {
    workers.pop_back();
    base::Std().Printf("http: cannot start a serving thread: {}", e.what());
    return false;
  }
  s.threads.fetch_add(1, std::memory_order_acq_rel);
  thread_count++;
  return true;
}

bool Server::Impl::Retire(Set& s, Worker& self) {
  if (s.threads.load(std::memory_order_relaxed) <= s.base) return false;
  std::int64_t idle = static_cast<std::int64_t>(spare_idle_ms) * 1000000;
  if (Now() - s.last_short.load(std::memory_order_relaxed) < idle) return false;
  std::lock_guard<std::mutex> l(mu);
  if (stopping || s.threads.load(std::memory_order_acquire) <= s.base) return false;
  // Never leave a set whose other threads all run handlers: its ready
  // connections (and the listener, in the first set) would wait for a
  // handler to finish.
  if (s.threads.fetch_sub(1) - 1 <= s.in_handler.load()) {
    s.threads.fetch_add(1);
    return false;
  }
  thread_count--;
  self.done = true;
  cv.notify_all();
  return true;
}

void Server::Impl::Reap(std::unique_lock<std::mutex>& l) {
  std::list<Worker> ended;
  for (auto it = workers.begin(); it != workers.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), workers, it);
    it = next;
  }
  if (ended.empty()) return;
  l.unlock();
  for (Worker& w : ended) w.thread.join();
  l.lock();
}

void Server::Impl::ArmListener() {
  if (stopping) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &listen_tag;
  ::epoll_ctl(sets[0]->epfd, EPOLL_CTL_MOD, listen_fd, &ev);
}

void Server::Impl::AcceptSome() {
  // A batch at a time, so other events are served between batches.
  for (int i = 0; i < 64; i++) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Out of descriptors or memory, most likely: wait and try again.
      std::lock_guard<std::mutex> l(mu);
      if (stopping) return;
      backoff = backoff == 0 ? kFirstBackoff : std::min(2 * backoff, kMaxBackoff);
      accept_retry = Now() + backoff;
      base::Std().Printf("http: accept: {}; retrying in {}", std::strerror(err), base::FormatDuration(backoff));
      cv.notify_all();
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = PeerAddress(fd);
    std::string host = remote.substr(0, remote.rfind(':'));
    std::unique_ptr<Conn> c;
    bool more = false;
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      if (opt.max_connections_per_address > 0) {
        std::size_t& from = per_address[host];
        if (from >= opt.max_connections_per_address) {
          RefuseOverAddressCap(fd, host, from);
          continue;
        }
        from++;
      }
      c = std::make_unique<Conn>(this, fd, sets[next_set++ % sets.size()].get());
      c->remote = std::move(remote);
      c->host = std::move(host);
      c->SetDeadline(header_timeout);
      backoff = 0;
      conns.insert(c.get());
      open++;
      more = open < cap;
      if (!more) {
        accept_paused = true;
        std::int64_t now = Now();
        if (cap_logged == 0 || now - cap_logged > base::kMinute) {
          cap_logged = now;
          base::Std().Printf("http: {} connections open, the most allowed; new ones wait", open);
        }
      }
    }
    Conn* conn = c.release();
    int epfd = conn->set->epfd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = conn;
    conn->Hand();
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) conn->Close();  // not armed: still ours
    if (!more) return;  // Closed arms the listener again
  }
  std::lock_guard<std::mutex> l(mu);
  ArmListener();
}

void Server::Impl::RefuseOverAddressCap(int fd, const std::string& host, std::size_t open_from) {
  // The answer fits the socket's empty send buffer; whether or not the
  // client reads it, the place is not taken.
  const std::string answer = PlainAnswer(503);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  std::int64_t now = Now();
  if (address_cap_logged == 0 || now - address_cap_logged > base::kMinute) {
    address_cap_logged = now;
    base::Std().Printf("http: {} connections open from {}, the most allowed from one address; new ones refused",
                       open_from, host);
  }
}

void Server::Impl::Closed(Conn* c) {
  std::lock_guard<std::mutex> l(mu);
  conns.erase(c);
  if (opt.max_connections_per_address > 0) {
    auto it = per_address.find(c->host);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  ::close(c->fd);
  open--;
  if (accept_paused && open < cap) {
    accept_paused = false;
    if (accept_retry == 0) ArmListener();
  }
  if (open == 0) cv.notify_all();
}

void Server::Impl::Sweep(std::int64_t now) {
  for (Conn* c : conns) {
    std::int64_t d = c->deadline.load(std::memory_order_relaxed);
    if (d != 0 && d <= now) {
      c->deadline.store(0, std::memory_order_relaxed);
      // Ends the wait of whichever thread serves it next.
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  if (accept_retry != 0 && accept_retry <= now) {
    accept_retry = 0;
    if (!accept_paused) ArmListener();
  }
}

namespace {

// Raises the soft limit on open descriptors to the hard one and returns it.
std::size_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      rl = want;
    } else if (rl.rlim_max == RLIM_INFINITY) {
      // The kernel's own ceiling stands in for "unlimited".
      want.rlim_cur = 1 << 20;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace

std::size_t ConnectionCap(std::size_t descriptors) {
  // The rest is left to the store, the clusters, files and the server's own.
  std::size_t margin = std::max<std::size_t>(64, descriptors / 10);
  return std::max<std::size_t>(descriptors / 2, descriptors > margin ? descriptors - margin : 0);
}

Server::Server(HttpHandler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = options;
}

Server::~Server() {
  Shutdown();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

base::Error Server::Listen(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Error::New(fmt::format("listen {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Error::New(fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      impl_->listen_fd = fd;
      break;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (impl_->listen_fd < 0) return base::Error::New(fmt::format("listen tcp {}: {}", address, last));
  return {};
}

int Server::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (impl_->listen_fd < 0 || ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

base::Error Server::Serve() {
  Impl* im = impl_.get();
  if (im->listen_fd < 0) return base::Error::New("http: Serve called before Listen");
  const ServerOptions& o = im->opt;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int threads = o.threads > 0 ? o.threads : static_cast<int>(std::max(32u, 4 * cores));
  // Threads that share one readiness set contend for it (a wake-up costs
  // more the more threads wait on the set). Four threads a set, at most a
  // set per processor; a set short of threads starts more of its own.
  int sets = std::clamp(threads / kThreadsPerSet, 1, static_cast<int>(cores));
  std::size_t limit = RaiseDescriptorLimit();
  {
    std::lock_guard<std::mutex> l(im->mu);
    if (im->stopping || im->serving) return {};
    im->cap = o.max_connections > 0 ? o.max_connections : ConnectionCap(limit);
    im->thread_cap = std::max(threads, o.max_threads);
    im->spare_idle_ms = static_cast<int>(
        std::clamp<base::Duration>(o.spare_thread_idle / base::kMillisecond, 1, std::numeric_limits<int>::max()));
    im->header_timeout = std::min(o.header_timeout, o.read_timeout);
    base::Duration shortest = std::min({im->header_timeout, o.read_timeout, o.write_timeout, o.idle_timeout});
    im->sweep_every = std::clamp(shortest / 8, 5 * base::kMillisecond, 500 * base::kMillisecond);
    int flags = ::fcntl(im->listen_fd, F_GETFL);
    bool ok = flags >= 0 && ::fcntl(im->listen_fd, F_SETFL, flags | O_NONBLOCK) == 0;
    im->wake_fd = ok ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    ok = im->wake_fd >= 0;
    for (int i = 0; ok && i < sets; i++) {
      int epfd = ::epoll_create1(EPOLL_CLOEXEC);
      ok = epfd >= 0;
      if (!ok) break;
      auto set = std::make_unique<Impl::Set>();
      set->epfd = epfd;
      set->base = threads / sets + (i < threads % sets ? 1 : 0);
      im->sets.push_back(std::move(set));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &im->wake_tag;
      ok = ::epoll_ctl(epfd, EPOLL_CTL_ADD, im->wake_fd, &ev) == 0;
    }
    if (ok) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = &im->listen_tag;
      ok = ::epoll_ctl(im->sets[0]->epfd, EPOLL_CTL_ADD, im->listen_fd, &ev) == 0;
    }
    if (!ok) {
      std::string err = std::strerror(errno);
      for (auto& set : im->sets) ::close(set->epfd);
      im->sets.clear();
      if (im->wake_fd >= 0) ::close(im->wake_fd);
      im->wake_fd = -1;
      return base::Error::New(fmt::format("http: serve: {}", err));
    }
    im->serving = true;
    for (auto& set : im->sets) {
      for (int i = 0; i < set->base; i++) {
        if (!im->StartThread(*set)) break;
      }
    }
    if (im->thread_count == 0) {
      // Nothing can serve: stop at once.
      im->stopping = true;
      im->closing = true;
    }
  }

  // This thread keeps the time limits and the accept retries, and joins
  // threads that are no longer needed, until Shutdown has closed every
  // connection.
  {
    std::unique_lock<std::mutex> l(im->mu);
    while (!(im->stopping && im->open == 0)) {
      std::int64_t now = Now();
      im->Sweep(now);
      im->Reap(l);
      std::int64_t next = now + im->sweep_every;
      if (im->accept_retry != 0) next = std::min(next, im->accept_retry);
      im->cv.wait_for(l, std::chrono::nanoseconds(std::max<std::int64_t>(next - now, 0)));
    }
  }
  std::uint64_t one = 1;
  (void)!::write(im->wake_fd, &one, sizeof one);
  std::list<Impl::Worker> workers;
  {
    // No thread starts once stopping is set.
    std::lock_guard<std::mutex> l(im->mu);
    workers.swap(im->workers);
  }
  for (auto& w : workers) w.thread.join();
  ::epoll_ctl(im->sets[0]->epfd, EPOLL_CTL_DEL, im->listen_fd, nullptr);
  std::lock_guard<std::mutex> l(im->mu);
  for (auto& set : im->sets) ::close(set->epfd);
  im->sets.clear();
  im->thread_count = 0;
  ::close(im->wake_fd);
  im->wake_fd = -1;
  im->serving = false;
  im->cv.notify_all();
  return {};
}

void Server::Shutdown() {
  Impl* im = impl_.get();
  std::unique_lock<std::mutex> l(im->mu);
  im->stopping = true;
  im->closing = true;
  for (Impl::Conn* c : im->conns) ::shutdown(c->fd, SHUT_RDWR);
  im->cv.notify_all();
  im->cv.wait(l, [im] { return !im->serving; });
}

base::Error ListenAndServe(std::string_view address, HttpHandler handler, ServerOptions options) {
  Server s(std::move(handler), options);
  if (base::Error err = s.Listen(address)) return err;
  return s.Serve();
}

}  // namespace web
