// Test helpers for the HTTP server's own tests: a server on a free loopback
// port, and clients that send part of a request or read to the end.
//
// Thread safety: a LiveServer is built and destroyed on one thread; the
// functions are plain.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/wait_test_util.h"
#include "web/server.h"
#include "web/testing.h"

namespace web::testing {

// A server on a free loopback port, serving `handler` until destroyed.
class LiveServer {
 public:
  explicit LiveServer(HttpHandler h, ServerOptions o = {}) : server_(std::move(h), o) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LiveServer() {
    server_.Shutdown();
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  Server server_;
  std::thread thread_;
};

// Answers "METHOD path q=query body=body" as plain text.
inline HttpHandler Echo() {
  return [](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " q=" + r.raw_query + " body=" + r.body);
  };
}

// How many responses `raw` holds.
inline int Responses(const std::string& raw) {
  int n = 0;
  for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) n++;
  return n;
}

// How ReadUntil ended.
enum class ReadEnd { kCount, kClosed, kLimit };

// Reads from `fd` into `out` until it holds `count` bytes, the server closes
// the connection, or `limit` passes (a safety net only).
inline ReadEnd ReadUntil(int fd, std::string& out, std::size_t count, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::kLimit;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n <= 0) return ReadEnd::kClosed;
    out.append(buf, static_cast<size_t>(n));
  }
  return ReadEnd::kCount;
}

// Reads until the server closes the connection; false when `limit` passes
// first (a safety net only).
inline bool ReadToClose(int fd, std::string& out, std::chrono::seconds limit = base::testing::kTestWaitLimit) {
  return ReadUntil(fd, out, std::numeric_limits<std::size_t>::max(), limit) == ReadEnd::kClosed;
}

// Reads until `out` holds `count` bytes; false when the server closes the
// connection or `limit` passes first (a safety net only).
inline bool ReadExactly(int fd, std::size_t count, std::string& out,
                        std::chrono::seconds limit = base::testing::kTestWaitLimit) {
  return ReadUntil(fd, out, count, limit) == ReadEnd::kCount;
}

// Sends a keep-alive GET of `target` on `fd` and reads its whole answer,
// leaving the connection open; the answer's status, 0 when none came.
inline int AnswerKeptAlive(int fd, const std::string& target) {
  if (!SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n")) return 0;
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (!ReadExactly(fd, out.size() + 1, out)) return 0;
  }
  Reply head = Parse(out);
  std::size_t length = std::stoul(std::string(head.header.Get("Content-Length")));
  if (!ReadExactly(fd, out.find("\r\n\r\n") + 4 + length, out)) return 0;
  return head.status;
}

// Sends `header` on `fd` a byte at a time, a few milliseconds apart, and
// then more bytes of its last field for ever, until the server closes the
// connection (or the test wait limit passes: false); `answer` gets what the
// server sent.
inline bool DripUntilClosed(int fd, const std::string& header, std::string& answer) {
  const auto limit = std::chrono::steady_clock::now() + base::testing::kTestWaitLimit;
  for (std::size_t i = 0; std::chrono::steady_clock::now() < limit; i++) {
    const char c = i < header.size() ? header[i] : 'a';
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return true;  // reset by the server
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) return ReadToClose(fd, answer);
  }
  return false;
}

// Half-sent requests, held open.
class HalfSent {
 public:
  HalfSent(int port, int count) {
    for (int i = 0; i < count; i++) {
      int fd = Dial(port);
      if (fd < 0 || !SendAll(fd, "GET /held HTTP/1.1\r\nHost: a\r\n")) {
        if (fd >= 0) ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~HalfSent() { Close(); }
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

}  // namespace web::testing
