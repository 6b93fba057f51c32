// The HTTPS exchanges of the cloud sign-in, sent through the console's one
// HTTP client (http/client/exchange.h): the peer's certificate
// and host name verified, only http and https, no redirects followed, a
// time limit, a cap on the reply body and the process's reply budget
// (http/client/reply_budget.h) while the reply is read.
//
// Errors name the method and the URL without its query, since the query of
// a profile request carries the access token.
//
// Thread safety: every function may be called from any thread at once.
// Only tests call SetCAFile today; the console trusts the system's roots.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oauth {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  long timeout_ms = 10000;
  std::size_t max_reply_bytes = 1 << 20;
};

struct HTTPReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

base::Result<HTTPReply> Send(const HTTPRequest& req);

// Trust the certificate authorities of this PEM file instead of the
// system's roots (a test's own CA). Empty: the system's roots again.
void SetCAFile(std::string path);

}  // namespace oauth
