// The web layer's per-request context.
//
// `Context` wraps the router's context of one request and adds what the
// console's middleware, handlers and templates share during the request: the
// data table (also the template data), a per-request logger, the request's
// session, the list of templates rendered and the last error handled. It
// answers Get, Set, Logger, Err and Error itself and forwards every other
// operation of web::Context to the wrapped context. The console's own
// context (actions/ctx) derives from it.
//
// The per-request logger writes to standard output; its levelled lines read
// "${level}\t${time_rfc3339} ${long_file}:${line} : ${message}\n" with the
// level name in colour.
//
// Thread safety: belongs to the request's thread; only RenderedTemplates is
// guarded (by its mutex).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "reverb/sess/session.h"
#include "web/context.h"

namespace reverb {

using DataTable = std::map<std::string, std::any, std::less<>>;

// Line template of the per-request logger's levelled lines.
inline constexpr std::string_view kLogLineTemplate =
    "${level}\t${time_rfc3339} ${long_file}:${line} : ${message}\n";

class Context : public web::Context {
 public:
  // NewContext: opens the session, makes the logger, sets "extension" to
  // ".html" and the layout "application".
  explicit Context(web::Context& router_ctx);
  ~Context() override;

  // Answered here.
  const std::any* Get(std::string_view key) override;
  void Set(std::string key, std::any value) override;
  web::Logger& Logger() override { return logger_; }
  base::Error Err() override { return last_error_; }
  // Records the error and logs it at error level; writes no response.
  void Error(const base::Error& err,
             std::source_location loc = std::source_location::current()) override;

  // Forwarded to the router's context.
  web::Request& Request() override { return inner_.Request(); }
  web::Response& Response() override { return inner_.Response(); }
  std::string Param(std::string_view name) override { return inner_.Param(name); }
  const web::Params& PathParams() override { return inner_.PathParams(); }
  std::string_view RoutePath() override { return inner_.RoutePath(); }
  base::Error Bind(web::Binder& target) override { return inner_.Bind(target); }
  base::Error JSON(int status, std::string_view json) override { return inner_.JSON(status, json); }
  base::Error HTML(int status, std::string_view html) override { return inner_.HTML(status, html); }
  base::Error String(int status, std::string_view text) override { return inner_.String(status, text); }
  base::Error Blob(int status, std::string_view ct, std::string_view data) override {
    return inner_.Blob(status, ct, data);
  }
  base::Error NoContent(int status) override { return inner_.NoContent(status); }
  base::Error Redirect(int status, std::string_view url) override { return inner_.Redirect(status, url); }
  std::optional<std::string> Cookie(std::string_view name) override { return inner_.Cookie(name); }
  void SetCookie(const web::Cookie& c) override { inner_.SetCookie(c); }
  const web::RouteList& Routes() override { return inner_.Routes(); }

  // Error, then returns the error unchanged.
  base::Error HandleError(const base::Error& err,
                          std::source_location loc = std::source_location::current());
  // The request's Content-Type exactly as sent.
  std::string ContentType();
  std::string Layout();
  // "layouts/<name><extension>", or "" for an empty name.
  void SetLayout(std::string_view name);
  std::string Extension();
  void SetExtension(std::string_view ext);
  void SetValidationErrors(std::any errors);
  // Runs `render`, then, whatever its outcome, notes `name` in
  // RenderedTemplates, adds the time taken to the request logger ("lg")
  // under "Views" and writes "  Rendered <name> <time>".
  base::Error LogRenderedTemplate(std::string_view name, const std::function<base::Error()>& render);
  // The HTTP server's request and response writer beneath the router.
  web::Request& RawRequest() { return inner_.Request(); }
  web::ResponseWriter& RawResponse() { return inner_.Response().Writer(); }
  web::Context& RouterContext() { return inner_; }

  DataTable Data;
  sess::Session Session;
  std::vector<std::string> RenderedTemplates;

 private:
  web::Context& inner_;
  web::Logger logger_;
  base::Error last_error_;
  std::mutex mu_;
};

}  // namespace reverb
