// A node that answers every request "200 OK" and then sends bytes without
// end, until the other side closes the connection: a meta node that would
// make the console hold a reply of unbounded size. For the end-to-end tests
// and the RSS benchmark (bench/meta/flooding_registrations.sh has its own
// copy in Python).
//
// Given a first snapshot, it is the meta node of a cluster that registers
// itself and floods afterwards (bench/meta/flooding_snapshot_polls.sh has a
// copy in Python): the first snapshot request (GET /?index=0) is answered
// with that snapshot, every later snapshot poll (GET /?index=N) floods, and
// any other request is answered 404, on the same connection.
//
// Thread safety: the accepting thread and one thread per connection are its
// own; requests() may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/loopback.h"

namespace e2e {

class FloodPeer {
 public:
  explicit FloodPeer(std::string first_snapshot = {}) : first_snapshot_(std::move(first_snapshot)) {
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
  // Floods that ended (the other side closed), and the most bytes one of
  // them handed to the connection: what the reader took, and what the two
  // sides' socket buffers held when it stopped.
  int floods_ended() const { return floods_ended_.load(); }
  std::size_t most_flooded() const { return most_flooded_.load(); }

 private:
  void flood(int c) {
    char buf[4096];
    std::string seen;
    for (;;) {
      std::size_t end;
      while ((end = seen.find("\r\n\r\n")) == std::string::npos) {  // the request's head
        const ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) return;
        seen.append(buf, static_cast<std::size_t>(got));
      }
      ++requests_;
      const std::string head = seen.substr(0, end);
      seen.erase(0, end + 4);
      if (first_snapshot_.empty() || (head.starts_with("GET /?index=") && !head.starts_with("GET /?index=0 "))) break;
      // The registering cluster's other requests: their bodies are read,
      // the first snapshot is sent and the rest is refused.
      std::size_t length = 0;
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        if (const auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 17));
      }
      while (seen.size() < length) {
        const ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) return;
        seen.append(buf, static_cast<std::size_t>(got));
      }
      seen.erase(0, length);
      const std::string answer =
          head.starts_with("GET /?index=0 ")
              ? "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(first_snapshot_.size()) + "\r\n\r\n" + first_snapshot_
              : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
    static const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string chunk(64 << 10, 'x');
    std::size_t sent = 0;
    for (ssize_t n; !stop_ && (n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;)
      sent += static_cast<std::size_t>(n);
    if (stop_) return;
    std::size_t most = most_flooded_.load();
    while (sent > most && !most_flooded_.compare_exchange_weak(most, sent)) {
    }
    ++floods_ended_;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> floods_ended_{0};
  std::atomic<std::size_t> most_flooded_{0};
  const std::string first_snapshot_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> senders_;
};

}  // namespace e2e
