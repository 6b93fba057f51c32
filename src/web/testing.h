// A minimal HTTP/1.1 client over a loopback socket, for tests of the server
// and of everything mounted on it.
//
// Thread safety: plain functions; each call uses its own connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wait_test_util.h"
#include "web/headers.h"

namespace web::testing {

struct Reply {
  int status = 0;
  Headers header;
  std::string body;
  std::string raw;
};

// The "name=value" of the answer's Set-Cookie field.
inline std::string CookieOf(const Reply& r) {
  std::string set(r.header.Get("Set-Cookie"));
  return set.substr(0, set.find(';'));
}

// A new client socket connected to 127.0.0.1:port; -1 when that failed.
inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A new client socket bound to the loopback address `source` (127.0.0.2,
// say: another client address for per-address limits) and connected to
// 127.0.0.1:port, with a receive buffer of `rcvbuf` bytes (0: the
// system's; set before connecting, so the window offered is that small);
// -1 when that failed.
inline int DialFrom(const char* source, int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes` on `fd`; false when the connection failed first.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends `bytes` to 127.0.0.1:port and reads until the server closes the
// connection (or the test wait limit passes); `closed`, when given, tells
// whether the server closed it.
inline std::string Exchange(int port, std::string_view bytes, bool* closed = nullptr) {
  if (closed != nullptr) *closed = false;
  int fd = Dial(port);
  if (fd < 0) return {};
  timeval tv{base::testing::kTestWaitLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)SendAll(fd, bytes);  // what the server answered before a failure is still read
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = n == 0 || errno == ECONNRESET;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Splits raw response bytes (the first response only).
inline Reply Parse(std::string raw) {
  Reply r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::string_view head(raw.data(), end);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.header.Add(line.substr(0, colon), v);
    }
    pos = next;
  }
  std::string body = raw.substr(end + 4);
  std::string_view cl = r.header.Get("Content-Length");
  if (!cl.empty()) body = body.substr(0, std::stoul(std::string(cl)));
  r.body = std::move(body);
  return r;
}

// One request with "Connection: close".
inline Reply Do(int port, std::string_view method, std::string_view target,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                std::string_view body = {}) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  return Parse(Exchange(port, req));
}

}  // namespace web::testing
