// The HTTP/1.1 server.
//
// Serves each connection on a thread of its own, with keep-alive. Requests
// are read with bounded header and body sizes and time limits; a request that
// cannot be read is answered with a 4xx status and the connection is closed
// (400 for a malformed request line or header, 400 for a path with a bad
// percent-escape, 431 for oversized header fields, 413 for an oversized body);
// a connection whose request does not arrive in time, or that stays idle
// between requests too long, is closed. The handler gets the whole
// request; its response is collected in memory and sent when it returns. A
// handler that throws is answered with 500.
//
// Thread safety: Listen and Serve from one thread; Shutdown from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "web/router.h"

namespace web {

struct ServerOptions {
  std::size_t max_header_bytes = 1 << 20;  // request line and header fields
  std::size_t max_body_bytes = 32 << 20;
  base::Duration read_timeout = 30 * base::kSecond;   // one whole request
  base::Duration write_timeout = 60 * base::kSecond;  // one whole response
  base::Duration idle_timeout = 120 * base::kSecond;  // between keep-alive requests
};

class Server {
 public:
  explicit Server(HttpHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address`: ":3000" (every interface), "host:port"
  // or "[::1]:port"; port 0 picks a free port.
  base::Error Listen(std::string_view address);
  // The bound port (after Listen).
  int port() const;
  // Accepts connections until Shutdown or an accept failure; returns the
  // failure (none after Shutdown).
  base::Error Serve();
  // Stops accepting, ends open connections and waits for their threads.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen and Serve in one call.
base::Error ListenAndServe(std::string_view address, HttpHandler handler, ServerOptions options = {});

}  // namespace web
