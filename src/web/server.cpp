// The only translation unit that includes Boost.Beast.
//
// How a connection is served: one io_context, run by a few threads, waits
// for every socket; the thread that sees a socket readable reads what is
// there and parses it. A complete request goes to the pool of handler
// threads; the handler's thread formats the answer and starts writing it,
// and the event loop finishes the write and waits for the next request. So
// an idle connection costs its socket and a Conn, nothing else: its read
// buffer is given back between requests.
//
// Time limits are deadlines kept in each Conn and checked by one timer a few
// times per shortest limit; a connection past its deadline is shut down,
// which ends whatever operation it waits for.
//
// A Conn is driven by one thread at a time: the completion of its single
// pending operation, or the handler thread. Only its deadline and its
// descriptor (for shutdown, under the server's mutex) are touched from
// elsewhere.
#include "web/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/logger.h"
#include "web/http_date.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long, and how many bytes, a connection closed after its last answer
// reads on, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
constexpr base::Duration kLingerTime = 2 * base::kSecond;
constexpr std::size_t kLingerBytes = 1 << 20;
// Reads take at most this much at a time.
constexpr std::size_t kReadChunk = 64 << 10;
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
  enum class State { kNeedMore, kContinue, kDone, kFailed };

  explicit RequestReader(const ServerOptions& opt) : max_header_(opt.max_header_bytes) {
    parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
    parser_.body_limit(opt.max_body_bytes);
  }

  // Parses what `buf` holds and consumes it. kContinue: the header is
  // complete and the client waits for "100 Continue" before it sends the
  // body; call again once that is sent. kFailed: answer failure().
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
        if (!parser_.is_done()) {
          parser_.eager(true);
          if (EqualFold(std::string_view(m[http::field::expect]), "100-continue")) return State::kContinue;
        }
      }
      if (parser_.is_done()) return State::kDone;
      if (used == 0) return State::kNeedMore;
    }
  }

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

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
  std::size_t open = 0;  // connections accepted and not yet closed
  std::size_t cap = 0;   // the most connections open at once
  bool accept_paused = false;
  std::int64_t cap_logged = 0;  // when reaching the cap was last logged
  std::unordered_set<Conn*> conns;

  // Built by Serve; the event loop's objects go before the loop itself.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_timer;
  std::unique_ptr<asio::steady_timer> sweep_timer;
  std::unique_ptr<asio::thread_pool> workers;
  base::Duration backoff = 0;  // the event loop's own

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket sock);
  void Sweep();
  // Called by a Conn as it goes.
  void Closed(Conn* c);
};

// One connection; see the top of the file.
struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl* im, tcp::socket s) : im(im), sock(std::move(s)), fd(sock.native_handle()) {}
  ~Conn() { im->Closed(this); }

  // Runs one step of the connection; a failure drops it (the last owner
  // closes the socket).
  template <class F>
  void Step(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      base::Std().Printf("http: connection {}: {}", remote, e.what());
    } catch (...) {
      base::Std().Printf("http: connection {} failed", remote);
    }
  }

  void Start() {
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true);
    remote = PeerAddress(fd);
    SetDeadline(im->header_timeout);
    Feed();
  }

  void SetDeadline(base::Duration after) { deadline.store(after > 0 ? Now() + after : 0, std::memory_order_relaxed); }

  void WaitRead() {
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->Step([&] { self->OnReadable(ec); });
    });
  }

  void OnReadable(const error_code& ec) {
    if (ec) return;
    for (;;) {
      std::size_t want = std::clamp<std::size_t>(buf.capacity() - buf.size(), 4096, kReadChunk);
      error_code rec;
      std::size_t n = sock.read_some(buf.prepare(want), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) return;  // closed, reset or shut down: nothing more to answer
      buf.commit(n);
      if (lingering) {
        dropped += n;
        buf.consume(buf.size());
        if (dropped >= kLingerBytes) return;
        continue;
      }
      if (n < want || buf.size() >= kReadChunk) break;
    }
    if (lingering) {
      WaitRead();
      return;
    }
    Feed();
  }

  // Parses what the buffer holds and takes the next step.
  void Feed() {
    if (!reader) {
      if (buf.size() == 0) {
        // Idle: the buffer goes back until bytes arrive.
        buf.shrink_to_fit();
        WaitRead();
        return;
      }
      reader.emplace(im->opt);
      request_start = Now();
      deadline.store(request_start + im->header_timeout, std::memory_order_relaxed);
    }
    RequestReader::State state = reader->Parse(buf);
    if (reader->header_done() && !body_timed) {
      body_timed = true;
      deadline.store(request_start + im->opt.read_timeout, std::memory_order_relaxed);
    }
    switch (state) {
      case RequestReader::State::kNeedMore:
        WaitRead();
        return;
      case RequestReader::State::kContinue: {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::int64_t body_deadline = deadline.load(std::memory_order_relaxed);
        SetDeadline(im->opt.write_timeout);
        asio::async_write(sock, asio::buffer(kContinue),
                          [self = shared_from_this(), body_deadline](const error_code& ec, std::size_t) {
                            self->Step([&] {
                              if (ec) return;
                              self->deadline.store(body_deadline, std::memory_order_relaxed);
                              self->Feed();
                            });
                          });
        return;
      }
      case RequestReader::State::kFailed:
        Fail(reader->failure());
        return;
      case RequestReader::State::kDone:
        SetDeadline(0);
        asio::post(*im->workers, [self = shared_from_this()] { self->Step([&] { self->Handle(); }); });
        return;
    }
  }

  // On a handler thread: runs the handler and starts writing its answer.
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
    keep_alive = breq.keep_alive();
    reader.reset();
    body_timed = false;

    ResponseWriter w;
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
    {
      std::lock_guard<std::mutex> l(im->mu);
      if (im->stopping) keep_alive = false;
    }
    int status = w.status();
    bool no_body = status < 200 || status == 204 || status == 304;
    head = FormatHead(req.version, status, w.FinalHeader(), w.body().size(), !no_body, keep_alive);
    if (!no_body && req.method != "HEAD") body = std::move(w.mutable_body());
    Write();
  }

  // Writes the head and the body, then waits for the next request or closes.
  void Write() {
    SetDeadline(im->opt.write_timeout);
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    asio::async_write(sock, out, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->Step([&] {
        self->head.clear();
        std::string().swap(self->body);
        if (ec) return;
        if (!self->keep_alive) {
          self->Linger();
          return;
        }
        self->SetDeadline(self->im->opt.idle_timeout);
        self->Feed();
      });
    });
  }

  // Answers a request that cannot be served and closes the connection.
  void Fail(int status) {
    reader.reset();
    head = PlainAnswer(status);
    std::string().swap(body);
    keep_alive = false;
    Write();
  }

  void Linger() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    lingering = true;
    dropped = 0;
    buf.consume(buf.size());
    SetDeadline(kLingerTime);
    WaitRead();
  }

  Impl* im;
  tcp::socket sock;
  const int fd;
  std::string remote;
  std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds; 0: none
  beast::flat_buffer buf;
  std::optional<RequestReader> reader;
  std::int64_t request_start = 0;
  bool body_timed = false;  // the deadline is the whole request's
  bool keep_alive = false;
  bool lingering = false;
  std::size_t dropped = 0;
  std::string head, body;
};

void Server::Impl::Accept() {
  acceptor->async_accept([this](const error_code& ec, tcp::socket sock) {
    try {
      OnAccept(ec, std::move(sock));
    } catch (const std::exception& e) {
      base::Std().Printf("http: accept: {}", e.what());
      Accept();
    }
  });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopping) return;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
        ec == asio::error::would_block) {
      Accept();
      return;
    }
    // Out of descriptors or memory, most likely: wait and try again.
    backoff = backoff == 0 ? kFirstBackoff : std::min(2 * backoff, kMaxBackoff);
    base::Std().Printf("http: accept: {}; retrying in {}", ec.message(), base::FormatDuration(backoff));
    accept_timer->expires_after(std::chrono::nanoseconds(backoff));
    accept_timer->async_wait([this](const error_code& e) {
      if (!e) Accept();
    });
    return;
  }
  backoff = 0;
  std::shared_ptr<Conn> c;
  bool more = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (stopping) return;  // the socket closes here
    c = std::make_shared<Conn>(this, std::move(sock));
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
  c->Step([&] { c->Start(); });
  if (more) Accept();
}

void Server::Impl::Closed(Conn* c) {
  {
    std::lock_guard<std::mutex> l(mu);
    conns.erase(c);
  }
  error_code ignored;
  c->sock.close(ignored);
  bool resume = false;
  {
    std::lock_guard<std::mutex> l(mu);
    open--;
    if (accept_paused && open < cap && !stopping) {
      accept_paused = false;
      resume = true;
    }
    cv.notify_all();
  }
  if (resume) asio::post(*ioc, [this] { Accept(); });
}

void Server::Impl::Sweep() {
  std::int64_t now = Now();
  {
    std::lock_guard<std::mutex> l(mu);
    for (Conn* c : conns) {
      std::int64_t d = c->deadline.load(std::memory_order_relaxed);
      if (d != 0 && d <= now) {
        c->deadline.store(0, std::memory_order_relaxed);
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
  sweep_timer->expires_after(std::chrono::nanoseconds(sweep_every));
  sweep_timer->async_wait([this](const error_code& ec) {
    if (!ec) Sweep();
  });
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
  int io_threads = o.io_threads > 0 ? o.io_threads : static_cast<int>(std::clamp(cores / 2, 1u, 8u));
  int handler_threads = o.handler_threads > 0 ? o.handler_threads : static_cast<int>(std::max(32u, 4 * cores));
  std::size_t limit = RaiseDescriptorLimit();
  {
    std::lock_guard<std::mutex> l(im->mu);
    if (im->stopping || im->serving) return {};
    im->cap = o.max_connections > 0 ? o.max_connections : ConnectionCap(limit);
    im->header_timeout = std::min(o.header_timeout, o.read_timeout);
    base::Duration shortest = std::min({im->header_timeout, o.read_timeout, o.write_timeout, o.idle_timeout});
    im->sweep_every = std::clamp(shortest / 8, 5 * base::kMillisecond, 500 * base::kMillisecond);
    try {
      im->ioc = std::make_unique<asio::io_context>(io_threads);
      int fd = ::dup(im->listen_fd);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      im->acceptor = std::make_unique<tcp::acceptor>(*im->ioc);
      error_code ec;
      im->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        throw std::system_error(ec);
      }
      im->acceptor->non_blocking(true);
      im->accept_timer = std::make_unique<asio::steady_timer>(*im->ioc);
      im->sweep_timer = std::make_unique<asio::steady_timer>(*im->ioc);
      im->workers = std::make_unique<asio::thread_pool>(handler_threads);
    } catch (const std::exception& e) {
      im->workers.reset();
      im->sweep_timer.reset();
      im->accept_timer.reset();
      im->acceptor.reset();
      im->ioc.reset();
      return base::Error::New(fmt::format("http: serve: {}", e.what()));
    }
    im->serving = true;
  }

  auto work = asio::make_work_guard(*im->ioc);
  asio::post(*im->ioc, [im] {
    im->Accept();
    im->Sweep();
  });
  auto run = [im] {
    for (;;) {
      try {
        im->ioc->run();
        return;
      } catch (const std::exception& e) {
        base::Std().Printf("http: event loop: {}", e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < io_threads; i++) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // serve with the threads there are
    }
  }
  run();
  for (auto& t : threads) t.join();
  im->workers->join();
  std::lock_guard<std::mutex> l(im->mu);
  im->serving = false;
  im->cv.notify_all();
  return {};
}

void Server::Shutdown() {
  Impl* im = impl_.get();
  std::unique_lock<std::mutex> l(im->mu);
  if (!im->stopping) {
    im->stopping = true;
    if (im->ioc) {
      asio::post(*im->ioc, [im] {
        error_code ignored;
        im->acceptor->close(ignored);
        im->accept_timer->cancel();
      });
    }
  }
  for (Impl::Conn* c : im->conns) ::shutdown(c->fd, SHUT_RDWR);
  im->cv.wait(l, [im] { return im->open == 0; });
  if (im->ioc) im->ioc->stop();
  im->cv.wait(l, [im] { return !im->serving; });
}

base::Error ListenAndServe(std::string_view address, HttpHandler handler, ServerOptions options) {
  Server s(std::move(handler), options);
  if (base::Error err = s.Listen(address)) return err;
  return s.Serve();
}

}  // namespace web
