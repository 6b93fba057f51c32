// The request log's pieces: the per-request Logger with its timings, the
// forms of its lines, and MethodOverride, which lets a form's POST stand for
// PUT, PATCH or DELETE. The console's request logger middleware
// (actions/ctx/request_log.h) writes the lines.
//
// Logged methods, paths and addresses have control characters escaped, so a
// request cannot forge log lines, and are cut at the log's bound for a value
// (base/log_text.h), so a request cannot make its lines long.
//
// Thread safety: each request has its own Logger; MethodOverride is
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
#include "web/logger.h"
#include "web/request.h"
#include "web/router.h"

namespace reverb {

// Fixed values.
inline constexpr std::string_view AssetsPath = "^/assets/.+";
inline constexpr std::string_view AuthorizeRedirectURL = "/";
inline constexpr std::string_view ParamHTTPMethodOverride = "_method";
inline constexpr std::string_view HeaderHTTPMethodOverride = "X-HTTP-Method-Override";

// True when `path` matches AssetsPath.
bool MatchAssetsPath(std::string_view path);

// The request log of one request: the per-request logger plus the times per
// kind of work and the extras of the "Completed" line.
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

// Duration form of the log: Go-style, zero as "0".
std::string FormatLogDuration(base::Duration d);
// "83B", "1.2KB", "15KB", ...
std::string FormatSize(std::int64_t bytes);
// "2006-01-02 15:04:05.123 +0200 CEST" in local time.
std::string FormatLogTime(std::chrono::system_clock::time_point t);
// The status with its ANSI colour by class.
std::string code(int status);
// The request path as the log shows it: "/" when empty, the token of an
// invitation or reset link as "[token]" however the link's path is spelled
// (doubled slashes, dot segments, letter case), control characters escaped,
// cut at the log's bound for a value (a token beyond the cut is left out
// with the rest). Every log line that names a request's path uses it.
std::string path(const web::Request& req);
// The client address the console trusts (reverb/client_address.h: the
// peer's host, or what a trusted proxy names), as base::LogValue.
std::string remoteAddr(const web::Request& req);
// base::LogValue of `s` (base/log_text.h): escaped and cut at the log's
// bound for a value. For any other text of a request that a log line names.
std::string EscapeControl(std::string_view s);

web::HttpHandler MethodOverride(web::HttpHandler next);

}  // namespace reverb
