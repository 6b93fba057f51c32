// UTF-8 decoding as the TOML reader sees its input.
//
// Each byte of an invalid sequence (bad lead or continuation byte, overlong
// form, surrogate, value above U+10FFFF, truncated sequence) reads as one
// U+FFFD of width 1, so decoding never fails and every byte is accounted for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace toml {

struct DecodedRune {
  char32_t rune;
  size_t width;
};

// Decodes the character that starts at byte `i` of `s` (i < s.size()).
inline DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  const size_t n = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3};
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                    (b(i + 3) & 0x3F)),
              4};
  }
  return {0xFFFD, 1};
}

// The code points of `s`.
inline std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    out.push_back(r.rune);
    i += r.width;
  }
  return out;
}

}  // namespace toml
