// A relay between the console and its store server that can keep back the
// server's answer to one commit, for the end-to-end tests: the commit
// reaches the server, which carries it out, and the console never hears so
// (a store that stops answering just after it took a commit, made
// deterministic).
//
// Once Hold(marker) is called, the first "COMMIT" sent on a connection after
// `marker` has passed on it is forwarded and everything the server answers
// on that connection from then on is dropped. Both protocols the console
// speaks send their statements as text, bound values included, so a value
// the held transaction writes or looks up serves as the marker.
//
// Thread safety: one thread per relayed connection; Hold and held() from
// any thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/loopback.h"
#include "web/testing.h"

namespace e2e {

class CommitRelay {
 public:
  // Relays to the store server on 127.0.0.1:`server_port`.
  explicit CommitRelay(int server_port) : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = base::BindLoopback(fd_, true, 0, 128);
    if (port_ == 0) {
      ADD_FAILURE() << "commit relay: cannot listen";
      return;
    }
    accepting_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        const int s = web::testing::Dial(server_port_);
        if (s < 0) {
          ::close(c);
          continue;
        }
        std::lock_guard<std::mutex> l(mu_);
        relays_.emplace_back([this, c, s] { Relay(c, s); });
      }
    });
  }
  ~CommitRelay() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    ::close(fd_);
    std::lock_guard<std::mutex> l(mu_);
    for (std::thread& t : relays_) t.join();
  }
  CommitRelay(const CommitRelay&) = delete;
  CommitRelay& operator=(const CommitRelay&) = delete;

  int port() const { return port_; }
  // Keeps back the answer to the next commit of a transaction that sent
  // `marker`.
  void Hold(std::string marker) {
    std::lock_guard<std::mutex> l(mu_);
    marker_ = std::move(marker);
  }
  // Whether a commit's answer has been kept back.
  bool held() const { return held_.load(); }

 private:
  void Relay(int client, int server) {
    std::string seen;  // what the client sent since the marker was armed
    bool marked = false, holding = false;
    char buf[16 << 10];
    while (!stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) break;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        const std::string_view got(buf, static_cast<std::size_t>(n));
        {
          std::lock_guard<std::mutex> l(mu_);
          if (!marker_.empty() && !holding) {
            seen.append(got);
            if (!marked) {
              const std::size_t at = seen.find(marker_);
              marked = at != std::string::npos;
              seen.erase(0, marked ? at + marker_.size() : seen.size() - std::min(seen.size(), marker_.size()));
            }
            if (marked && seen.find("COMMIT") != std::string::npos) {
              holding = true;
              marker_.clear();
            }
            if (marked && seen.size() > (64 << 10)) seen.erase(0, seen.size() - 16);
          }
        }
        if (!web::testing::SendAll(server, got)) break;
        if (holding) held_ = true;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!holding && !web::testing::SendAll(client, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  const int server_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::mutex mu_;
  std::string marker_;
  std::thread accepting_;
  std::list<std::thread> relays_;
};

}  // namespace e2e
