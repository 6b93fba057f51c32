// A node that answers every request "200 OK" and then sends bytes without
// end, until the other side closes the connection: a meta node that would
// make the console hold a reply of unbounded size. For the end-to-end tests
// and the RSS benchmark (bench/meta/flooding_registrations.sh has its own
// copy in Python).
//
// Thread safety: the accepting thread and one thread per connection are its
// own; requests() may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/loopback.h"

namespace e2e {

class FloodPeer {
 public:
  FloodPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = base::BindLoopback(fd_, true, 0, 1024);
    if (port_ == 0) {
      ADD_FAILURE() << "flood peer: cannot listen";
      return;
    }
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
        senders_.emplace_back([this, c] { flood(c); });
      }
    });
  }
  ~FloodPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : senders_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + addr(); }
  // Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  void flood(int c) {
    char buf[4096];
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {  // the request's head
      const ssize_t got = ::recv(c, buf, sizeof buf, 0);
      if (got <= 0) return;
      seen.append(buf, static_cast<std::size_t>(got));
    }
    ++requests_;
    static const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string chunk(64 << 10, 'x');
    while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> senders_;
};

}  // namespace e2e
