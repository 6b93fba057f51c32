// The decimal form of an integer appended to a text, as the canonical text
// of the language writes numbers and durations.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace kestrodb::kestroql {

inline void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];  // the longest int64, "-9223372036854775808", fits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace kestrodb::kestroql
