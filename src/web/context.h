// The router's per-request context.
//
// A handler receives a `Context&` and returns an error value (none when the
// request was answered). Middleware take the next handler and return a
// handler. The router makes one `Context` per request over the request, its
// response, the matched route's parameters and the request's logger; a
// copy is another view of the same request (an application's own context
// derives from this class and is made from the router's). The router's
// global middleware run around the matched route's handler, which the
// context carries (`RouteHandler`).
//
// HTTP errors are ordinary error values that carry a status
// (`base::Error::Http`); the router's own are 404 "Not Found", 405 "Method
// Not Allowed", 415 "Unsupported Media Type" and 400 for a body that cannot be
// bound.
//
// Thread safety: a context belongs to the thread serving its request.
#pragma once

#include <functional>
#include <optional>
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

// The JSON text {"error": text}; used for JSON error answers. The text,
// which may quote what a request or a peer sent, is cut as a log line cuts
// it: its escaped form at most base::LogBounds::line_bytes (base::CutShown).
std::string ErrorJSON(std::string_view text);

// Fixed HTTP errors of the router.
const base::Error& ErrNotFound();          // 404 "Not Found"
const base::Error& ErrMethodNotAllowed();  // 405 "Method Not Allowed"
const base::Error& ErrUnsupportedMediaType();  // 415 "Unsupported Media Type"

class Context {
 public:
  // The router's context of one request; every reference must outlive it.
  Context(web::Request& req, web::Response& res, web::Logger& logger, const Params& params,
          const RouteList& routes, const Handler& route_handler)
      : req_(&req), res_(&res), logger_(&logger), params_(&params), routes_(&routes),
        route_handler_(&route_handler) {}
  virtual ~Context() = default;

  // The HTTP server's request and the router's response object.
  web::Request& Request() { return *req_; }
  web::Response& Response() { return *res_; }

  // A path parameter, else the query or form value of that name.
  std::string Param(std::string_view name);
  // The path parameter of that name, "" when the route has none.
  std::string PathParam(std::string_view name) const;
  // The matched route's handler (a handler answering the router's 404 or
  // 405 when none matched).
  const Handler& RouteHandler() const { return *route_handler_; }

  web::Logger& Logger() { return *logger_; }

  // Binds the body by its content type: JSON ("application/json") or form
  // ("application/x-www-form-urlencoded", or the plain fields of
  // "multipart/form-data"); 400 for a body that does not
  // read, 415 for any other content type.
  base::Error Bind(Binder& target);

  // Answers. JSON takes JSON text and sends it with
  // "application/json; charset=utf-8".
  base::Error JSON(int status, std::string_view json);
  base::Error HTML(int status, std::string_view html);
  base::Error String(int status, std::string_view text);
  base::Error Blob(int status, std::string_view content_type, std::string_view data);
  base::Error NoContent(int status);
  // Status must be 300 to 308.
  base::Error Redirect(int status, std::string_view url);

  std::optional<std::string> Cookie(std::string_view name) { return req_->Cookie(name); }
  void SetCookie(const web::Cookie& cookie);

  // The routes of the router that serves this request.
  const RouteList& Routes() const { return *routes_; }
  // The route that serves this request (a group's catch-all included), or
  // nullptr when none matched (the router's 404 and 405).
  const RouteInfo* Route() const { return route_; }

 protected:
  Context(const Context&) = default;
  Context& operator=(const Context&) = delete;
  // A derived context may log through a logger of its own.
  void UseLogger(web::Logger& logger) { logger_ = &logger; }

 private:
  // The path parameter of that name, if the route has one.
  const std::string* FindPathParam(std::string_view name) const;

  web::Request* req_;
  web::Response* res_;
  web::Logger* logger_;
  const Params* params_;
  const RouteList* routes_;
  const Handler* route_handler_;
  const RouteInfo* route_ = nullptr;
  friend class Router;
};

}  // namespace web
