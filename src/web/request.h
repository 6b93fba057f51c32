// One HTTP request as the server read it.
//
// The server fills every field before the handler runs; filters in front of
// the router (the method override) may change `method`. `values` holds
// per-request state of libraries (such as the sessions opened during the
// request); it goes away with the request.
//
// Thread safety: belongs to the thread serving the request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/headers.h"
#include "web/url.h"

namespace web {

// The value of the first cookie named `name` in the Cookie fields of
// `header`.
std::optional<std::string> CookieValue(const Headers& header, std::string_view name);

class Request {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // the request target as sent
  std::string path;         // decoded path
  std::string raw_path;     // path as sent, escapes kept
  std::string raw_query;    // text after "?", escapes kept
  int version = 11;         // 10 or 11
  Headers header;
  std::string body;
  std::string remote_addr;  // "host:port" of the peer ("[::1]:port" for IPv6)
  std::string host;         // the Host header
  std::map<std::string, std::shared_ptr<void>, std::less<>> values;

  // Builds a request for `method` and `target`; the target must parse (see
  // ParseTarget). For tests and internal callers.
  static base::Result<Request> Make(std::string_view method, std::string_view target);

  // The parsed query string (malformed pairs are an error; a name or value
  // that no field may hold is RefusedText's refusal, refused_text.h).
  base::Result<Values> Query() const;
  // The query string joined with the body's fields when the body is
  // "application/x-www-form-urlencoded" or "multipart/form-data" (plain
  // fields; file parts are left out); parsed once. A name or value that no
  // field may hold is RefusedText's refusal (400, refused_text.h).
  base::Result<Values> Form();
  // The first value of `name` in Form(); empty when absent or unreadable.
  std::string FormValue(std::string_view name);
  // The value of the first cookie named `name`.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The media type of the body, lower case, without parameters.
  std::string MediaType() const;

 private:
  std::optional<base::Result<Values>> form_;
};

}  // namespace web
