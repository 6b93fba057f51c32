// The request log and the request filters around the handlers.
//
//   RequestLogger   "Started ..." before and "Completed ..." after each request
//   MethodOverride  lets a form's POST stand for PUT, PATCH or DELETE
//   Authorize       lets a request pass only with a current user
//   ClearContext    drops the per-request session registry afterwards
//
// Logged paths and addresses have control characters escaped, so a request
// cannot forge log lines.
//
// Thread safety: each request has its own Logger; the middleware are
// stateless.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "web/context.h"
#include "web/router.h"

namespace reverb {

// Fixed values.
inline constexpr std::string_view AssetsPath = "^/assets/.+";
inline constexpr std::string_view AuthorizeKey = "current_user";
inline constexpr std::string_view AuthorizeRedirectURL = "/";
inline constexpr std::string_view ParamHTTPMethodOverride = "_method";
inline constexpr std::string_view HeaderHTTPMethodOverride = "X-HTTP-Method-Override";

// True when `path` matches AssetsPath.
bool MatchAssetsPath(std::string_view path);

// The request logger, stored under "lg": the per-request logger plus the
// times per kind of work and the extras of the "Completed" line.
class Logger {
 public:
  explicit Logger(web::Logger& base) : base_(&base) {}

  web::Logger& base() { return *base_; }
  void Print(std::string_view line) { base_->Print(line); }

  void AddDurations(const std::string& name, std::initializer_list<base::Duration> ds);
  void AddDurations(const std::string& name, const std::vector<base::Duration>& ds);
  void AddExtras(std::string extra) { Extras.push_back(std::move(extra)); }

  // "POP: 1ms | Views: 2ms" (names in byte order, sums); "" when empty.
  std::string DurationsText() const;
  // " (a | b)"; "" when empty.
  std::string ExtrasText() const;

  std::map<std::string, std::vector<base::Duration>, std::less<>> Durations;
  std::vector<std::string> Extras;

 private:
  web::Logger* base_;
};

// A request logger over the context's logger.
std::shared_ptr<Logger> NewLogger(web::Context& c);

// Duration form of the log: Go-style, zero as "0".
std::string FormatLogDuration(base::Duration d);
// "83B", "1.2KB", "15KB", ...
std::string FormatSize(std::int64_t bytes);
// "2006-01-02 15:04:05.123 +0200 CEST" in local time.
std::string FormatLogTime(std::chrono::system_clock::time_point t);
// The status with its ANSI colour by class.
std::string code(int status);
// The request path, "/" when empty; control characters escaped.
std::string path(const web::Request& req);
// The client address the console trusts (reverb/client_address.h: the
// peer's host, or what a trusted proxy names); control characters escaped.
std::string remoteAddr(const web::Request& req);
// `s` with bytes below 0x20 and 0x7f written as \n, \t, \r or \xNN.
std::string EscapeControl(std::string_view s);

web::Handler RequestLogger(web::Handler next);
web::HttpHandler MethodOverride(web::HttpHandler next);
web::Handler Authorize(web::Handler next);
web::Handler ClearContext(web::Handler next);

}  // namespace reverb
