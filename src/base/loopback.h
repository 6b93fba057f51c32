// Loopback helpers for tests and benchmarks that start servers of their own.
//
// Thread safety: pure functions over fresh sockets, callable from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace base {

// Binds `fd` to `port` on 127.0.0.1 (0: an ephemeral port the kernel
// chooses), and listens with a queue of `backlog` when asked; the port, or 0
// when none could be had.
inline int BindLoopback(int fd, bool listen, int port = 0, int backlog = 64) {
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (listen && ::listen(fd, backlog) != 0) return 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The first port of the range the kernel gives outgoing connections as
// their local port; 32768, its default, when the range cannot be read.
inline int EphemeralPortsStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  return (in >> low >> high) && low > 0 ? low : 32768;
}

// Binds a fresh socket to `port` (0: one the kernel chooses) on 127.0.0.1,
// or on every address (IPv6 and IPv4 at once) when `every_address`, and
// closes it; the port it was bound to, or 0 when binding failed.
inline int TryPort(int port, bool every_address) {
  const int fd = ::socket(every_address ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int bound = 0;
  if (every_address) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      bound = ntohs(a.sin6_port);
  } else {
    bound = BindLoopback(fd, false, port);
  }
  ::close(fd);
  return bound;
}

// A TCP port that was free a moment ago (on 127.0.0.1, or on every address
// when `every_address`), for a server that a test starts on it; 0 when none
// could be had. It is chosen at random below the range of outgoing
// connections' local ports: a port from that range, once released, may be
// handed to any client socket before the server binds it, and a busy test
// run opens thousands of loopback connections. The kernel's own choice
// serves when that range leaves too little room below it.
inline int FreePort(bool every_address) {
  constexpr int kLowest = 10000;
  const int end = EphemeralPortsStart();
  if (end - kLowest >= 1000) {
    thread_local std::minstd_rand rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(kLowest, end - 1);
    for (int tries = 0; tries < 100; ++tries) {
      const int port = pick(rng);
      if (TryPort(port, every_address) == port) return port;
    }
  }
  return TryPort(0, every_address);
}

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be
// had).
inline int FreeLoopbackPort() { return FreePort(false); }

// A port on 127.0.0.1 held by this object for as long as it lives, so no
// other server can take it meanwhile.
class HeldLoopbackPort {
 public:
  explicit HeldLoopbackPort(bool listen)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(BindLoopback(fd_, listen)) {}
  ~HeldLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  // 0 when no port could be had.
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A port that refuses connections: bound but never listening, so unlike a
// port that was merely free a moment ago no other server can take it.
class RefusingLoopbackPort : public HeldLoopbackPort {
 public:
  RefusingLoopbackPort() : HeldLoopbackPort(false) {}
};

// A port that takes connections and never answers on them: it listens but
// never accepts, so the kernel completes each handshake and what a client
// sends goes unread.
class SilentLoopbackPort : public HeldLoopbackPort {
 public:
  SilentLoopbackPort() : HeldLoopbackPort(true) {}
};

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool LoopbackAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace base
