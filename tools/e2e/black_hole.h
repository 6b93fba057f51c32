// A node that accepts connections and never answers them (a host whose
// packets vanish, made deterministic), for the end-to-end tests.
//
// Thread safety: the accepting thread is its own; accepted() and open() may
// be called from any thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/loopback.h"

namespace e2e {

// Counts what it accepted and keeps the sockets open until it is destroyed.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = base::BindLoopback(fd_, true, 0, 1024);
    if (port_ == 0) {
      ADD_FAILURE() << "black hole: cannot listen";
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard<std::mutex> l(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~BlackHole() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : accepted_) ::close(c);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + addr(); }
  std::size_t accepted() const {
    std::lock_guard<std::mutex> l(mu_);
    return accepted_.size();
  }
  // Accepted connections the other side has not closed yet. What arrived on
  // them is read and dropped.
  std::size_t open() const {
    std::lock_guard<std::mutex> l(mu_);
    std::size_t n = 0;
    char buf[4096];
    for (int c : accepted_) {
      for (;;) {
        const ssize_t got = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++n;
        break;  // 0: closed by the peer; another error: reset
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> accepted_;
};

}  // namespace e2e
