// The HTTP server of one simulated node: listens on a loopback address and
// serves a handler on a thread of its own until stopped.
//
// Thread safety: Start and Stop from the owner's thread; addr from any
// thread after Start.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "web/router.h"

namespace web {
class Server;
}  // namespace web

namespace simcluster {

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `address` ("ip:port", port 0 for any free one) and serves
  // `handler`.
  base::Error Start(const std::string& address, web::HttpHandler handler);
  // Ends open connections and waits for the serving thread (a handler that
  // blocks must be released first).
  void Stop();
  // "ip:port" as listened on; empty before Start.
  const std::string& addr() const { return address_; }

 private:
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
  std::string address_;
};

}  // namespace simcluster
