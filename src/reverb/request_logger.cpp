#include "reverb/request_logger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log_text.h"
#include "reverb/client_address.h"
#include "web/head.h"
#include "web/readable_fields.h"

namespace reverb {

bool MatchAssetsPath(std::string_view p) { return p.size() > 8 && p.starts_with("/assets/") && p[8] != '\n'; }

void Logger::AddDurations(const std::string& name, std::initializer_list<base::Duration> ds) {
  auto& list = Durations[name];
  list.insert(list.end(), ds.begin(), ds.end());
}

void Logger::AddDurations(const std::string& name, const std::vector<base::Duration>& ds) {
  auto& list = Durations[name];
  list.insert(list.end(), ds.begin(), ds.end());
}

std::string Logger::DurationsText() const {
  std::string out;
  for (const auto& [name, list] : Durations) {
    base::Duration sum = 0;
    for (base::Duration d : list) sum += d;
    if (!out.empty()) out += " | ";
    out += fmt::format("{}: {}", name, FormatLogDuration(sum));
  }
  return out;
}

std::string Logger::ExtrasText() const {
  if (Extras.empty()) return {};
  std::string joined;
  for (const auto& e : Extras) {
    if (!joined.empty()) joined += " | ";
    joined += e;
  }
  return fmt::format(" ({})", joined);
}

std::string FormatLogDuration(base::Duration d) { return d == 0 ? "0" : base::FormatDuration(d); }

std::string FormatSize(std::int64_t bytes) {
  if (bytes < 10) return fmt::format("{}B", bytes);
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  double b = static_cast<double>(bytes);
  int e = static_cast<int>(std::floor(std::log(b) / std::log(1000.0)));
  if (e > 6) e = 6;
  // Guard against rounding in the logarithm at exact powers of 1000.
  while (e < 6 && b >= std::pow(1000.0, e + 1)) ++e;
  while (e > 0 && b < std::pow(1000.0, e)) --e;
  double v = b / std::pow(1000.0, e);
  if (v < 10) {
    // One decimal, rounded half to even like the usual formatting.
    return fmt::format("{:.1f}{}", v, kUnits[e]);
  }
  return fmt::format("{:.0f}{}", v, kUnits[e]);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off / 60) % 60, tm.tm_zone ? tm.tm_zone : "");
  return out;
}

std::string code(int status) {
  int color = 32;
  if (status >= 500) {
    color = 31;
  } else if (status >= 400) {
    color = 33;
  } else if (status >= 300) {
    color = 36;
  }
  return fmt::format("\x1b[{}m{}\x1b[0m", color, status);
}

namespace {

// The first two segments of the paths whose rest is a secret token: the
// invitation link (/users/activate/:invite_nonce) and the password-reset
// link (/auth/reset/:invite_nonce). Whoever holds one can take over the
// account it was sent for.
constexpr std::string_view TokenPathPages[][2] = {{"auth", "reset"}, {"users", "activate"}};

// Where the token of a token link begins in `p` (a decoded path), npos when
// `p` is no such link. The path is read as a browser, a proxy or a server
// blind to letter case may read it: empty segments (doubled slashes) and "."
// are passed over, ".." takes back the segment before it, and the pages'
// names match in any letter case. Whatever follows the first place where the
// segments read so far end in a token page is the token, so no spelling of
// a link leaves its token in the log.
std::size_t TokenAt(std::string_view p) {
  std::vector<std::string_view> read;
  std::size_t pos = 0;
  while (pos < p.size()) {
    while (pos < p.size() && p[pos] == '/') pos++;
    const std::size_t end = std::min(p.find('/', pos), p.size());
    const std::string_view seg = p.substr(pos, end - pos);
    pos = end;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!read.empty()) read.pop_back();
      continue;
    }
    read.push_back(seg);
    if (read.size() < 2) continue;
    for (const auto& page : TokenPathPages) {
      if (!base::EqualFoldAscii(read[read.size() - 2], page[0]) || !base::EqualFoldAscii(read.back(), page[1])) continue;
      while (pos < p.size() && p[pos] == '/') pos++;
      return pos < p.size() ? pos : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string EscapeControl(std::string_view s) { return base::LogValue(s); }

std::string path(const web::Request& req) {
  if (req.path.empty()) return "/";
  // What the log shows of a path is at most the bound's bytes of it, so a
  // token is looked for there alone: one that begins beyond is left out
  // with the rest.
  const std::size_t room = base::GetLogBounds().value_bytes;
  const std::string_view p = req.path;
  std::string out;
  // Invitation and reset links carry their token in the path; the log keeps
  // the page but not the token.
  if (std::size_t at = TokenAt(p.substr(0, room)); at != std::string_view::npos) {
    constexpr std::string_view kToken = "[token]";
    base::AppendEscaped(out, p.substr(0, at), room - std::min(room, kToken.size()));
    out += kToken;
    return out;
  }
  base::AppendEscaped(out, p, room);
  return out;
}

std::string remoteAddr(const web::Request& req) { return base::LogValue(ClientAddress(req)); }

namespace {

// The method a POST stands for, by its form field "_method" (the query's,
// then the body's, as Request::Form joins them) or else its header. A field
// that cannot be read does not hide "_method": the request is then answered
// as the method it names answers that field (a refusal), not as the POST.
std::string Overridden(web::Request& req) {
  std::string m = web::ReadableFormValue(req, ParamHTTPMethodOverride);
  if (m.empty()) m = std::string(req.header.Get(HeaderHTTPMethodOverride));
  return m == "PUT" || m == "PATCH" || m == "DELETE" ? m : "POST";
}

}  // namespace

web::HttpHandler MethodOverride(web::HttpHandler next) {
  return [next = std::move(next)](web::Request& req, web::ResponseWriter& w) {
    if (req.method != "POST") {
      next(req, w);
      return;
    }
    req.method = Overridden(req);
    const std::string mt = req.MediaType();
    web::HeadMark* head = web::HeadMarkOf(req);
    if (head == nullptr || !web::ReadableFormValue(req, ParamHTTPMethodOverride).empty() ||
        (mt != "application/x-www-form-urlencoded" && mt != "multipart/form-data")) {
      next(req, w);
      return;
    }
    // Judged on its header (web/head.h), a form's POST whose body may still
    // name the method is refused only when it is refused alike under each
    // method the body could name.
    next(req, w);
    if (head->passed) return;
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
      if (req.method == m) continue;
      web::Request other = req;
      other.method = m;
      std::shared_ptr<web::HeadMark> mark = web::MarkHead(other);
      web::ResponseWriter ow;
      next(other, ow);
      if (mark->passed || ow.status() != w.status() || ow.body() != w.body()) {
        head->passed = true;
        return;
      }
    }
  };
}

}  // namespace reverb
