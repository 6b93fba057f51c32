// Durations as signed 64-bit nanosecond counts, with the text form used in
// logs and error messages ("0s", "1.5µs", "812.3µs", "3.333333333s", "1m0s",
// "2h0m0s") and its parser.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::int64_t;  // nanoseconds

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// The shortest text that names the duration exactly, as described above.
std::string FormatDuration(Duration d);

template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Parses a text such as "300ms", "-1.5h" or "2h45m": an optional sign and a
// sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"). "0" needs no unit.
// Errors read `time: invalid duration <text>`, `time: missing unit in
// duration <text>`, `time: unknown unit <u> in duration <text>` (unquoted).
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base
