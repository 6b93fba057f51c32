// The router's per-request context.
//
// A handler receives a `Context&` and returns an error value (none when the
// request was answered). Middleware take the next handler and return a
// handler; a middleware may call the next handler with a context of its own
// that wraps the one it received, and everything further in then works on
// that context. The router creates one `DefaultContext` per request.
//
// HTTP errors are ordinary error values that carry a status
// (`base::Error::Http`); the router's own are 404 "Not Found", 405 "Method
// Not Allowed", 415 "Unsupported Media Type" and 400 for a body that cannot be
// bound.
//
// Thread safety: a context belongs to the thread serving its request.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "web/logger.h"
#include "web/request.h"
#include "web/response.h"
#include "web/url.h"

namespace web {

class Context;
using Handler = std::function<base::Error(Context&)>;
using MiddlewareFunc = std::function<Handler(Handler)>;

// One registered route: method, full path pattern and handler name.
struct RouteInfo {
  std::string method;
  std::string path;
  std::string handler_name;
};
using RouteList = std::vector<RouteInfo>;

// Path parameters by name ("*" for the catch-all's rest).
using Params = std::vector<std::pair<std::string, std::string>>;

// A cookie to set on the response.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  long long max_age = 0;  // seconds; 0 leaves Max-Age and Expires out, < 0 deletes
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
  // The Set-Cookie header value.
  std::string String() const;
};

// What a request body is bound into: given the body as JSON text (already
// checked to be well-formed) or as form values.
class Binder {
 public:
  virtual ~Binder() = default;
  virtual base::Error FromJSON(std::string_view json) = 0;
  virtual base::Error FromForm(const Values& form) = 0;
};

// The JSON text {"error": text}; used for JSON error answers.
std::string ErrorJSON(std::string_view text);

// Fixed HTTP errors of the router.
const base::Error& ErrNotFound();          // 404 "Not Found"
const base::Error& ErrMethodNotAllowed();  // 405 "Method Not Allowed"
const base::Error& ErrUnsupportedMediaType();  // 415 "Unsupported Media Type"

class Context {
 public:
  virtual ~Context() = default;

  // The HTTP server's request and the router's response object.
  virtual web::Request& Request() = 0;
  virtual web::Response& Response() = 0;

  // A path parameter, else the query or form value of that name.
  virtual std::string Param(std::string_view name) = 0;
  virtual const Params& PathParams() = 0;
  // The pattern of the matched route ("" when none matched).
  virtual std::string_view RoutePath() = 0;

  // Per-request values.
  virtual const std::any* Get(std::string_view key) = 0;
  virtual void Set(std::string key, std::any value) = 0;
  template <class T>
  const T* GetAs(std::string_view key) {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  virtual web::Logger& Logger() = 0;
  virtual base::Error Err() = 0;
  // The router's own Error answers the request with the error.
  virtual void Error(const base::Error& err,
                     std::source_location loc = std::source_location::current()) = 0;

  // Binds the body by its content type: JSON ("application/json") or form
  // ("application/x-www-form-urlencoded", or the plain fields of
  // "multipart/form-data"); 400 for a body that does not
  // read, 415 for any other content type.
  virtual base::Error Bind(Binder& target) = 0;

  // Answers. JSON takes JSON text and sends it with
  // "application/json; charset=utf-8".
  virtual base::Error JSON(int status, std::string_view json) = 0;
  virtual base::Error HTML(int status, std::string_view html) = 0;
  virtual base::Error String(int status, std::string_view text) = 0;
  virtual base::Error Blob(int status, std::string_view content_type, std::string_view data) = 0;
  virtual base::Error NoContent(int status) = 0;
  // Status must be 300 to 308.
  virtual base::Error Redirect(int status, std::string_view url) = 0;

  virtual std::optional<std::string> Cookie(std::string_view name) = 0;
  virtual void SetCookie(const web::Cookie& cookie) = 0;

  // The routes of the router that serves this request.
  virtual const RouteList& Routes() = 0;
};

}  // namespace web
