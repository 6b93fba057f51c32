#include "base/percent.h"

#include "base/ascii.h"

namespace base {

const Error kErrBadEscape = Error::New("invalid URL escape");

namespace {

// Decodes `s` into `out`. Returns the position of the first bad escape, or
// npos; with `keep_bad` a bad escape is copied as it is and decoding goes on.
std::size_t Decode(std::string_view s, bool plus_as_space, bool keep_bad, std::string& out) {
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      const int lo = hi >= 0 ? HexDigitValue(s[i + 2]) : -1;
      if (lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (!keep_bad) return i;
      out.push_back(c);
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  if (const std::size_t bad = Decode(s, plus_as_space, false, out); bad != std::string_view::npos) {
    return Fail(Error::WithCause("invalid URL escape \"" + std::string(s.substr(bad, 3)) + "\"", kErrBadEscape));
  }
  return out;
}

std::string PercentDecodeLoose(std::string_view s) {
  std::string out;
  Decode(s, false, true, out);
  return out;
}

}  // namespace base
