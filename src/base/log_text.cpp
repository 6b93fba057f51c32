#include "base/log_text.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {

namespace {

std::atomic<std::size_t> value_bytes{LogBounds{}.value_bytes};
std::atomic<std::size_t> line_bytes{LogBounds{}.line_bytes};

constexpr char kHex[] = "0123456789abcdef";

// The escaped form of the character at the start of `s` (not empty) into
// `buf`: its length, and in `took` the bytes of `s` it stands for.
std::size_t EscapeOne(std::string_view s, std::string_view keep, char (&buf)[8], std::size_t& took) {
  const unsigned char c = static_cast<unsigned char>(s.front());
  took = 1;
  auto hex = [&](unsigned char b) {
    buf[0] = '\\';
    buf[1] = 'x';
    buf[2] = kHex[b >> 4];
    buf[3] = kHex[b & 15];
    return std::size_t{4};
  };
  if (c >= 0x80) {
    const DecodedRune r = DecodeUtf8(s);
    if (r.NotUtf8()) return hex(c);
    took = r.size;
    if (r.rune == 0x85 || r.rune == 0x2028 || r.rune == 0x2029) {
      // Unicode's line breaks, which some log readers end a line at.
      const unsigned u = static_cast<unsigned>(r.rune);
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = kHex[(u >> 12) & 15];
      buf[3] = kHex[(u >> 8) & 15];
      buf[4] = kHex[(u >> 4) & 15];
      buf[5] = kHex[u & 15];
      return 6;
    }
    std::copy_n(s.data(), r.size, buf);
    return r.size;
  }
  if ((c >= 0x20 && c != 0x7f) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  buf[0] = '\\';
  switch (c) {
    case '\n': buf[1] = 'n'; return 2;
    case '\r': buf[1] = 'r'; return 2;
    case '\t': buf[1] = 't'; return 2;
    default: return hex(c);
  }
}

}  // namespace

void SetLogBounds(LogBounds bounds) {
  value_bytes.store(std::max(bounds.value_bytes, kMinLogValueBytes), std::memory_order_relaxed);
  line_bytes.store(std::max(bounds.line_bytes, kMinLogLineBytes), std::memory_order_relaxed);
}

LogBounds GetLogBounds() {
  return {value_bytes.load(std::memory_order_relaxed), line_bytes.load(std::memory_order_relaxed)};
}

void AppendEscaped(std::string& out, std::string_view s, std::size_t room, std::string_view keep) {
  const std::size_t start = out.size();
  out.reserve(start + std::min(room, s.size() + kLogCutMarkBytes));
  // The last place, in `out` and in `s`, after which the cut mark still
  // fits within the room.
  std::size_t fit_out = start;
  std::size_t fit_in = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char buf[8];
    std::size_t took = 0;
    const std::size_t n = EscapeOne(s.substr(pos), keep, buf, took);
    if (out.size() - start + n > room) {
      out.resize(fit_out);
      fmt::format_to(std::back_inserter(out), "...[{} bytes left out]", s.size() - fit_in);
      return;
    }
    out.append(buf, n);
    pos += took;
    if (out.size() - start + kLogCutMarkBytes <= room) {
      fit_out = out.size();
      fit_in = pos;
    }
  }
}

std::string EscapeControl(std::string_view s, std::string_view keep) {
  std::string out;
  AppendEscaped(out, s, std::numeric_limits<std::size_t>::max(), keep);
  return out;
}

std::string LogValue(std::string_view s) { return LogValue(s, GetLogBounds().value_bytes); }

std::string LogValue(std::string_view s, std::size_t room) {
  std::string out;
  AppendEscaped(out, s, room);
  return out;
}

std::string CutText(std::string_view s, std::size_t room) {
  if (s.size() <= room) return std::string(s);
  auto inside = [&](std::size_t at) { return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
  const std::size_t most = room > kLogCutMarkBytes ? room - kLogCutMarkBytes : 0;
  // Back to the start of the character the cut falls in. A character takes
  // at most four bytes; bytes that are no UTF-8 are cut where they fall.
  std::size_t keep = most;
  while (keep > 0 && most - keep < 3 && inside(keep)) keep--;
  if (inside(keep)) keep = most;
  return fmt::format("{}...[{} bytes left out]", s.substr(0, keep), s.size() - keep);
}

std::string CutShown(std::string_view s, std::size_t room) {
  constexpr std::size_t kLongestEscape = 6;
  constexpr std::string_view kEscaped = "\\\"'<>&=`";
  const std::size_t most = room > kLogCutMarkBytes ? room - kLogCutMarkBytes : 0;
  std::size_t shown = 0;
  std::size_t fit_in = 0;  // the bytes of `s` after which the cut mark still fits
  std::size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    std::size_t took = 1;
    std::size_t cost = 1;
    if (c >= 0x80) {
      const DecodedRune r = DecodeUtf8(s.substr(pos));
      if (r.NotUtf8()) {
        cost = kLongestEscape;
      } else {
        took = r.size;
        cost = r.size;
      }
    } else if (c < 0x20 || c == 0x7f || kEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      cost = kLongestEscape;
    }
    if (shown + cost > room) {
      return fmt::format("{}...[{} bytes left out]", s.substr(0, fit_in), s.size() - fit_in);
    }
    shown += cost;
    pos += took;
    if (shown <= most) fit_in = pos;
  }
  return std::string(s);
}

}  // namespace base
