// A meta node of our own on loopback for the tests of this folder: records
// every request and answers with the current handler.
//
// Thread safety: the server thread and the test thread may use it at once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/server.h"

namespace metamaster::fakemeta {

struct Seen {
  std::string method, path, query, body;
  bool content_type = false, authorization = false;
  web::Headers header;  // every field as received
};

// A meta node of our own on loopback: records every request and answers with
// the current handler.
class FakeMeta {
 public:
  using Handler = std::function<void(web::Request&, web::ResponseWriter&)>;

  FakeMeta()
      : server_([this](web::Request& r, web::ResponseWriter& w) {
          Handler h;
          {
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.path, r.raw_query, r.body, r.header.Has("Content-Type"),
                             r.header.Has("Authorization"), r.header});
            h = handler_;
          }
          if (h) h(r, w);
        }) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
    Answer(200);
  }
  ~FakeMeta() {
    server_.Shutdown();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string url() const { return "http://" + addr(); }
  void Answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
    seen_.clear();
  }
  // Answers every request with `status`, `body` and, when given, a Location.
  void Answer(int status, std::string body = "", std::string location = "") {
    Answer([status, body, location](web::Request&, web::ResponseWriter& w) {
      if (!location.empty()) w.Header().Set("Location", location);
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

}  // namespace metamaster::fakemeta
