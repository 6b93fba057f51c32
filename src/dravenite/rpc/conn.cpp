/*
 * Opens TCP connections within a time bound and moves bytes over them. Dialling splits the
 * address, resolves it and tries the results in turn under one shared deadline; the first
 * connected socket goes into a Conn, which then sends the service header. Dialled sockets stay
 * non-blocking, so Read and Write try the system call first and poll only when it would block.
 */
#include "dravenite/rpc/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace dravenite::rpc {
namespace {

base::Error SysError(std::string_view what, int errnum) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(errnum)));
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds for poll: -1 for no bound, at least 1 for a positive bound.
int PollMs(base::Duration d) {
  if (d <= 0) return -1;
  // Rounds up, since a positive bound cut down to 0 would make poll return at once: 1 ns gives 1
  // ms, 1.5 ms gives 2 ms.
  const base::Duration ms = (d + base::kMillisecond - 1) / base::kMillisecond;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for `events` on `fd`; ErrTimeout when `timeout` passes first.
base::Error WaitFor(int fd, short events, base::Duration timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, PollMs(timeout));
    if (n > 0) return {};
    if (n == 0) return ErrTimeout;
    if (errno != EINTR) return SysError("poll", errno);
  }
}

// Splits "host:port" or "[host]:port".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  // The last colon starts the port, so "[::1]:80" splits into "[::1]" and "80", and the brackets
  // are then dropped because the resolver wants the bare "::1".
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos || p.size() > 5) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

// A non-blocking connect bounded by `timeout`; the connected socket, or -1
// and the error.
int ConnectOne(const addrinfo* ai, base::Duration timeout, base::Error* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = SysError("socket", errno);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *err = SysError("connect", errno);
      ::close(fd);
      return -1;
    }
    if (base::Error werr = WaitFor(fd, POLLOUT, timeout)) {
      *err = base::Error::Wrap(werr, "connect");
      ::close(fd);
      return -1;
    }
    // Writable only means the attempt has ended, well or badly. SO_ERROR tells which; without it a
    // refused connection would pass as connected.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      *err = SysError("connect", soerr);
      ::close(fd);
      return -1;
    }
  }
  // Sends small writes at once instead of holding them back to be merged. A failure is ignored, as
  // the connection works without it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

base::Result<int> Dial(std::string_view addr, base::Duration timeout) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    return base::Fail(fmt::format("address {}: missing or invalid port", addr));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // With an empty host, as in ":8088", the null node resolves to the loopback address.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return base::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  const std::int64_t deadline = timeout > 0 ? NowNs() + timeout : 0;
  base::Error last = base::Error::New("no address");
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    base::Duration left = 0;
    if (deadline != 0) {
      // The addresses share one budget: with 10 s in all, a first attempt that takes 4 s leaves 6
      // s for the next. A spent budget must end the loop here, because ConnectOne takes 0 or less
      // as no bound.
      left = deadline - NowNs();
      if (left <= 0) {
        last = base::Error::Wrap(ErrTimeout, "connect");
        break;
      }
    }
    fd = ConnectOne(ai, left, &last);
  }
  ::freeaddrinfo(list);
  // Only the error of the last attempt is reported.
  if (fd < 0) return std::unexpected(last);
  return fd;
}

}  // namespace

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns as soon as some bytes arrive, so the count may be below `n`. `n` must be positive: a
// zero-length recv returns 0, which is reported as ErrEOF.
base::Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t k = ::recv(fd_, buf, n, 0);
    if (k > 0) return static_cast<std::size_t>(k);
    if (k == 0) return std::unexpected(tlv::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(SysError("read", errno));
    if (base::Error err = WaitFor(fd_, POLLIN, io_timeout_)) return std::unexpected(base::Error::Wrap(err, "read"));
  }
}

// Loops until all bytes are handed to the kernel. The time-out bounds each wait, not the whole
// call, and after an error part of `bytes` may already be sent.
base::Error Conn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write", errno);
    if (base::Error err = WaitFor(fd_, POLLOUT, io_timeout_)) return base::Error::Wrap(err, "write");
  }
  return {};
}

base::Result<std::unique_ptr<Conn>> DialRPC(std::string_view addr, const RPCOptions& opts) {
  base::Result<int> fd = Dial(addr, opts.dial_timeout);
  if (!fd) return std::unexpected(base::Error::Wrap(fd.error(), "dial service"));
  // The Conn owns the descriptor from here on, so a failed header write closes the socket on
  // return.
  auto conn = std::make_unique<Conn>(*fd, opts.io_timeout);
  const char header = static_cast<char>(kRPCServiceHeader);
  if (base::Error err = conn->Write(std::string_view(&header, 1))) {
    return std::unexpected(base::Error::Wrap(err, "write mux header"));
  }
  return conn;
}

}  // namespace dravenite::rpc
