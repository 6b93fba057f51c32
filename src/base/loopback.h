// Loopback helpers for tests and benchmarks that start servers of their own.
//
// Thread safety: pure functions over fresh sockets, callable from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace base {

// Binds `fd` to an ephemeral port on 127.0.0.1 (and listens when asked);
// the port, or 0 when none could be had.
inline int BindLoopback(int fd, bool listen) {
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (listen && ::listen(fd, 64) != 0) return 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be
// had).
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = BindLoopback(fd, false);
  if (fd >= 0) ::close(fd);
  return port;
}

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
