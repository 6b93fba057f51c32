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

  void ServeConn(int fd);
};

namespace {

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

}  // namespace

void Server::Impl::ServeConn(int fd) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::string remote = PeerAddress(fd);
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    stream.socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      std::lock_guard<std::mutex> l(mu);
      conns.erase(fd);
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  auto send_plain = [&](int status) {
    auto text = std::make_shared<std::string>(PlainAnswer(status));
    stream.expires_after(Ns(opt.write_timeout));
    RunOp(ioc, [&](auto cb) { asio::async_write(stream, asio::buffer(*text), std::move(cb)); });
  };

  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    parser.body_limit(opt.max_body_bytes);

    stream.expires_after(Ns(first ? opt.read_timeout : opt.idle_timeout));
    first = false;
    error_code ec = RunOp(ioc, [&](auto cb) { http::async_read_header(stream, buf, parser, std::move(cb)); });
    if (!ec && !parser.is_done()) {
      auto& hdr = parser.get();
      if (web::EqualFold(std::string(hdr[http::field::expect]), "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(Ns(opt.write_timeout));
        ec = RunOp(ioc, [&](auto cb) { asio::async_write(stream, asio::buffer(kContinue), std::move(cb)); });
        if (ec) break;
      }
      stream.expires_after(Ns(opt.read_timeout));
      ec = RunOp(ioc, [&](auto cb) { http::async_read(stream, buf, parser, std::move(cb)); });
    }
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == http::error::partial_message ||
          ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      // A time-out has closed the stream already.
      if (ec == beast::error::timeout) break;
      if (ec == http::error::header_limit) {
        send_plain(431);
      } else if (ec == http::error::body_limit) {
        send_plain(413);
      } else {
        send_plain(400);
      }
      break;
    }

    auto& breq = parser.get();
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
    for (const auto& f : breq) req.header.Add(f.name_string(), f.value());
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

  {
    std::lock_guard<std::mutex> l(mu);
    conns.erase(fd);
  }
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
