#include "web/response_head.h"

#include <chrono>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/ascii.h"
#include "web/context.h"
#include "web/http_date.h"
#include "web/response.h"

namespace web {

namespace {

// The Date field's value for now, formatted once a second per thread.
const std::string& DateNow() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    second = s;
    text = FormatHTTPDate(now);
  }
  return text;
}

}  // namespace

std::string FormatHead(int version, int status, const Headers& h, std::size_t body_size, bool with_length,
                       bool keep_alive) {
  std::string out;
  out.reserve(256);
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, status, StatusText(status));
  for (const auto& [k, v] : h.fields()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
    if (!base::IsToken(k)) continue;
    out += k;
    out += ": ";
    for (char c : v) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  if (!h.Has("Date")) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  if (with_length) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body_size);
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string PlainAnswer(int status, bool json) {
  // As the console's error handler answers: {"error": text} for a request
  // whose Content-Type is exactly "application/json", else plain text.
  const std::string text = json ? ErrorJSON(StatusText(status)) : fmt::format("{} {}", status, StatusText(status));
  // A 503 (no room, for now) asks to try again, as the console's do.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}; charset=utf-8\r\n{}Connection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), json ? "application/json" : "text/plain",
      status == 503 ? "Retry-After: 1\r\n" : "", text.size(), text);
}

}  // namespace web
