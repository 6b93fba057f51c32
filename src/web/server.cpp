// The only translation unit that includes Boost.Beast.
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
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

struct Server::Impl {
  HttpHandler handler;
  ServerOptions opt;
  int listen_fd = -1;
  int wake_fd = -1;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool stopping = false;
  std::set<int> conns;

  // Serves one connection until it ends; never throws.
  void ServeConn(int fd);
  void ServeConnOrThrow(int fd);
};

namespace {

// How long, and how many bytes, a connection closed after an error answer
// reads on.
constexpr base::Duration kLingerTime = 2 * base::kSecond;
constexpr std::size_t kLingerBytes = 1 << 20;

std::chrono::nanoseconds Ns(base::Duration d) { return std::chrono::nanoseconds(d); }

// Runs one asynchronous operation on the connection's own io_context.
template <class Start>
error_code RunOp(asio::io_context& ioc, Start&& start) {
  error_code result;
  start([&result](error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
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

  // The status to answer a failed request with.
  int failure() const { return failure_; }
  // Whether a byte of the request has arrived.
  bool started() const { return scanned_ > 0 || parser_.got_some(); }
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

void Server::Impl::ServeConn(int fd) {
  try {
    ServeConnOrThrow(fd);
  } catch (const std::exception& e) {
    base::Std().Printf("http: connection failed: {}", e.what());
  } catch (...) {
    base::Std().Print("http: connection failed");
  }
  // The descriptor is closed by now unless the stream never took it.
  std::lock_guard<std::mutex> l(mu);
  if (conns.erase(fd) != 0) ::close(fd);
}

void Server::Impl::ServeConnOrThrow(int fd) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::string remote = PeerAddress(fd);
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    stream.socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Declared after the stream, so it is forgotten before the stream closes it.
  struct Forget {
    Impl* im;
    int fd;
    void Now() {
      std::lock_guard<std::mutex> l(im->mu);
      if (fd >= 0) im->conns.erase(fd);
      fd = -1;
    }
    ~Forget() { Now(); }
  } forget{this, fd};

  // Answers a request that cannot be served, then reads (and drops) what the
  // client still sends for a while, so that closing with unread bytes does
  // not reset the connection before the client has read the answer.
  auto send_plain = [&](int status) {
    std::string text = PlainAnswer(status);
    stream.expires_after(Ns(opt.write_timeout));
    if (RunOp(ioc, [&](auto cb) { asio::async_write(stream, asio::buffer(text), std::move(cb)); })) return;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(Ns(kLingerTime));
    std::size_t dropped = 0;
    char sink[16384];
    while (dropped < kLingerBytes) {
      std::size_t n = 0;
      error_code ec = RunOp(ioc, [&](auto cb) {
        stream.async_read_some(asio::buffer(sink), [cb = std::move(cb), &n](error_code e, std::size_t got) mutable {
          n = got;
          cb(e, got);
        });
      });
      if (ec) break;
      dropped += n;
    }
  };

  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    RequestReader reader(opt);
    stream.expires_after(Ns(first ? opt.read_timeout : opt.idle_timeout));
    first = false;
    error_code ec;
    bool done = false;
    while (!done) {
      switch (reader.Parse(buf)) {
        case RequestReader::State::kNeedMore: {
          std::size_t n = 0;
          ec = RunOp(ioc, [&](auto cb) {
            stream.async_read_some(buf.prepare(std::max<std::size_t>(4096, buf.capacity() - buf.size())),
                                   [cb = std::move(cb), &n](error_code e, std::size_t got) mutable {
                                     n = got;
                                     cb(e, got);
                                   });
          });
          if (ec) {
            // Closed, reset or timed out: nothing to answer.
            goto close;
          }
          buf.commit(n);
          break;
        }
        case RequestReader::State::kContinue: {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          stream.expires_after(Ns(opt.write_timeout));
          ec = RunOp(ioc, [&](auto cb) { asio::async_write(stream, asio::buffer(kContinue), std::move(cb)); });
          if (ec) goto close;
          stream.expires_after(Ns(opt.read_timeout));
          break;
        }
        case RequestReader::State::kFailed:
          send_plain(reader.failure());
          goto close;
        case RequestReader::State::kDone:
          done = true;
          break;
      }
    }

    auto& breq = reader.message();
    Request req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    auto target = ParseTarget(req.target);
    if (!target) {
      send_plain(400);
      break;
    }
    req.path = std::move(target->path);
    req.raw_path = std::move(target->raw_path);
    req.raw_query = std::move(target->raw_query);
    req.version = static_cast<int>(breq.version());
    std::size_t fields = reader.header_fields();
    for (auto it = breq.begin(); fields > 0; ++it, --fields) req.header.Add(it->name_string(), it->value());
    req.host = std::string(req.header.Get("Host"));
    req.body = std::move(breq.body());
    req.remote_addr = remote;
    bool keep_alive = breq.keep_alive();
    ResponseWriter w;
    try {
      handler(req, w);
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
      std::lock_guard<std::mutex> l(mu);
      if (stopping) keep_alive = false;
    }
    int status = w.status();
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(status));
    res.version(breq.version());
    Headers h = w.FinalHeader();
    for (const auto& [k, v] : h.fields()) {
      if (web::EqualFold(k, "Content-Length") || web::EqualFold(k, "Connection") ||
          web::EqualFold(k, "Transfer-Encoding")) {
        continue;
      }
      res.insert(k, v);
    }
    if (!h.Has("Date")) res.set(http::field::date, FormatHTTPDate(std::chrono::system_clock::now()));
    bool no_body = status < 200 || status == 204 || status == 304;
    if (no_body) {
      // no body and no length
    } else if (req.method == "HEAD") {
      res.content_length(w.body().size());
    } else {
      res.body() = std::move(w.mutable_body());
      res.content_length(res.body().size());
    }
    res.keep_alive(keep_alive);

    stream.expires_after(Ns(opt.write_timeout));
    ec = RunOp(ioc, [&](auto cb) { http::async_write(stream, res, std::move(cb)); });
    if (ec || !keep_alive) break;
  }

close:
  forget.Now();
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

Server::Server(HttpHandler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = options;
}

Server::~Server() {
  Shutdown();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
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
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      impl_->listen_fd = fd;
      break;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (impl_->listen_fd < 0) return base::Error::New(fmt::format("listen tcp {}: {}", address, last));
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
  for (;;) {
    pollfd fds[2] = {{im->listen_fd, POLLIN, 0}, {im->wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(fmt::format("http: poll: {}", std::strerror(errno)));
    }
    if (fds[1].revents != 0) return {};
    {
      std::lock_guard<std::mutex> l(im->mu);
      if (im->stopping) return {};
    }
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(im->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return base::Error::New(fmt::format("http: accept: {}", std::strerror(errno)));
    }
    {
      std::lock_guard<std::mutex> l(im->mu);
      im->active++;
      im->conns.insert(fd);
    }
    try {
      std::thread([im, fd] {
        im->ServeConn(fd);
        std::lock_guard<std::mutex> l(im->mu);
        im->active--;
        im->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection and go on serving.
      std::lock_guard<std::mutex> l(im->mu);
      im->conns.erase(fd);
      ::close(fd);
      im->active--;
      im->cv.notify_all();
    }
  }
}

void Server::Shutdown() {
  Impl* im = impl_.get();
  std::unique_lock<std::mutex> l(im->mu);
  if (!im->stopping) {
    im->stopping = true;
    if (im->wake_fd >= 0) {
      std::uint64_t one = 1;
      (void)!::write(im->wake_fd, &one, sizeof one);
    }
  }
  for (int fd : im->conns) ::shutdown(fd, SHUT_RDWR);
  im->cv.wait(l, [im] { return im->active == 0; });
}

base::Error ListenAndServe(std::string_view address, HttpHandler handler, ServerOptions options) {
  Server s(std::move(handler), options);
  if (base::Error err = s.Listen(address)) return err;
  return s.Serve();
}

}  // namespace web
