// A fake HTTP peer on a loopback port for tests of outgoing requests: it
// records every request and answers with the handler of the test. The fake
// meta node of the cluster tests (metamaster/fake_meta_test_util.h) is one.
//
// Thread safety: Answer and seen from any thread; requests are served on the
// server's own threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "web/server.h"

namespace http::client::testing {

class FakePeer {
 public:
  struct Seen {
    std::string method, target, content_type, accept, expect, body;
    web::Headers header;  // every field as received
    std::string path, query;  // the target's path and its query as sent
  };
  using Handler = std::function<void(web::Request&, web::ResponseWriter&)>;

  FakePeer()
      : server_([this](web::Request& r, web::ResponseWriter& w) {
          Handler h;
          {
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.target, std::string(r.header.Get("Content-Type")),
                             std::string(r.header.Get("Accept")), std::string(r.header.Get("Expect")), r.body,
                             r.header, r.path, r.raw_query});
            h = handler_;
          }
          if (h) h(r, w);
        }) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakePeer() {
    server_.Shutdown();
    thread_.join();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // host:port, and an http URL on it.
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(std::string_view path) const { return "http://" + addr() + std::string(path); }

  // Answers the requests from now on with `h`, forgetting those seen.
  void Answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
    seen_.clear();
  }
  // Answers every request with `status` and, when not empty, a JSON `body`.
  void Answer(int status, std::string body = "") {
    Answer([status, body](web::Request&, web::ResponseWriter& w) {
      if (!body.empty()) w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      if (!body.empty()) w.Write(body);
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  Handler handler_;
  web::Server server_;
  std::thread thread_;
};

}  // namespace http::client::testing
