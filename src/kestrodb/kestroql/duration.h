// Durations of the query language: a signed 64-bit count of nanoseconds
// written as one integer and one unit, "u" or "µ" (microseconds), "ms", "s",
// "m", "h", "d" or "w". There is no nanosecond unit and no fraction, and
// "us" is not a unit. (This is not the Go-style form of base/duration.h.)
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrodb::kestroql {

// Nanoseconds in one unit of each kind.
inline constexpr std::int64_t kDurationMicrosecond = 1'000;
inline constexpr std::int64_t kDurationMillisecond = 1'000'000;
inline constexpr std::int64_t kDurationSecond = 1'000'000'000;
inline constexpr std::int64_t kDurationMinute = 60 * kDurationSecond;
inline constexpr std::int64_t kDurationHour = 60 * kDurationMinute;
inline constexpr std::int64_t kDurationDay = 24 * kDurationHour;
inline constexpr std::int64_t kDurationWeek = 7 * kDurationDay;

// Reads "<integer><unit>" such as "10s", "-2h" or "3µ" (the integer may carry
// a sign). Any other text, and a value beyond the 64-bit nanosecond range,
// fails with ErrInvalidDuration.
base::Result<std::int64_t> ParseDuration(std::string_view text);

// Writes `d` in the largest unit from weeks down to milliseconds that holds
// it exactly ("2w", "36h", "1500ms"), else in whole microseconds truncated
// toward zero ("1u"); zero is "0s". ParseDuration reads back every whole
// number of microseconds unchanged.
std::string FormatDuration(std::int64_t d);
// FormatDuration(d) appended to `out`.
void AppendDuration(std::string& out, std::int64_t d);

}  // namespace kestrodb::kestroql
