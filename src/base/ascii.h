// ASCII-only text helpers for protocol names (header fields, JSON keys).
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the texts are equal ignoring the case of ASCII letters.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace base
