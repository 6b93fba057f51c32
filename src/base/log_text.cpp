#include "base/log_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {

std::string EscapeControl(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c >= 0x80) {
      const DecodedRune r = DecodeUtf8(s);
      if (r.NotUtf8()) {
        out += fmt::format("\\x{:02x}", c);
      } else if (r.rune == 0x85 || r.rune == 0x2028 || r.rune == 0x2029) {
        // Unicode's line breaks, which some log readers end a line at.
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.rune));
      } else {
        out.append(s.substr(0, r.size));
      }
      s.remove_prefix(r.size);
      continue;
    }
    s.remove_prefix(1);
    if ((c >= 0x20 && c != 0x7f) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace base
