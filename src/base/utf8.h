// UTF-8 encoding and decoding of single code points.
//
// DecodeUtf8 reads the code point at the start of a text. Anything that is
// not well-formed UTF-8 (a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate, a value above U+10FFFF) decodes as U+FFFD with
// a size of one byte, so a decoder loop always advances and never reads past
// the end.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `out`.
inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}



inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;      // the code point, or U+FFFD for invalid input
  std::size_t size;   // bytes consumed: 0 only for an empty text

  // Whether this is one byte that is not part of UTF-8 (U+FFFD itself,
  // written out, takes three bytes).
  bool NotUtf8() const { return rune == kReplacementChar && size == 1; }
};

inline DecodedRune DecodeUtf8(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1; r = c0 & 0x1F; min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2; r = c0 & 0x0F; min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3; r = c0 & 0x07; min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (s.size() < need + 1) return {kReplacementChar, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kReplacementChar, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1};
  return {r, need + 1};
}

// The code point that ends `s` and its size in bytes, decoded as DecodeUtf8
// would decode it when reading forward; U+FFFD and size 1 when the last
// bytes do not form a whole code point.
inline DecodedRune DecodeLastUtf8(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const std::size_t end = s.size();
  std::size_t start = end - 1;
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeUtf8(s.substr(start));
  if (start + d.size != end) return {kReplacementChar, 1};
  return d;
}

// The code points of `s`, decoded as DecodeUtf8 decodes them.
inline std::u32string ToCodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    DecodedRune r = DecodeUtf8(s.substr(i));
    out.push_back(r.rune);
    i += r.size;
  }
  return out;
}

}  // namespace base
