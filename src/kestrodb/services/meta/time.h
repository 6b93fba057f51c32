// Time: an instant with nanosecond resolution, as the meta data keeps it.
//
// The default value is the unset time, the instant 0001-01-01T00:00:00Z; a
// time is set when it holds any other instant. The range reaches far beyond
// what signed 64-bit Unix nanoseconds can hold (about 1677 to 2262), so
// adding durations to times never overflows; only the conversion back to Unix
// nanoseconds clamps to the 64-bit range.
//
// Thread safety: a plain value; distinct values may be used from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kestrodb::services::meta {

class Time {
 public:
  // The unset time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The instant `ns` nanoseconds after 1970-01-01T00:00:00Z.
  static Time FromUnixNano(std::int64_t ns);
  // The instant of a UTC calendar date and clock time. Fields out of their
  // usual range carry over (month 13 is January of the next year).
  static Time Date(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                   int second = 0, std::int64_t nanosecond = 0);
  // Parses an RFC 3339 date-time ("2016-05-04T13:27:00.5Z",
  // "2016-05-04T15:27:00+02:00"); fractions of up to nine digits.
  static base::Result<Time> ParseRFC3339(std::string_view text);
  // The latest instant that signed 64-bit Unix nanoseconds can hold,
  // 2262-04-11T23:47:16.854775807Z.
  static Time MaxUnixNano();

  // True for the unset time.
  bool IsZero() const { return ns_ == 0; }
  // Nanoseconds since 1970-01-01T00:00:00Z, clamped to the signed 64-bit
  // range. The unset time is far below that range and answers INT64_MIN; the
  // binary codec writes unset times as 0 on its own.
  std::int64_t UnixNano() const;

  // The time d later (earlier for negative d).
  Time Add(base::Duration d) const;
  // This time minus u, clamped to the signed 64-bit nanosecond range.
  base::Duration Sub(Time u) const;
  // The time rounded down to a whole multiple of d counted from the unset
  // time 0001-01-01T00:00:00Z; the time itself when d <= 0.
  Time Truncate(base::Duration d) const;

  bool Before(Time u) const { return ns_ < u.ns_; }
  bool After(Time u) const { return ns_ > u.ns_; }
  bool Equal(Time u) const { return ns_ == u.ns_; }
  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

  // RFC 3339 text in UTC with up to nine fractional digits, trailing zeros
  // of the fraction dropped: "2016-05-02T00:00:00Z", "1970-01-01T00:00:00.5Z".
  std::string Format() const;

 private:
  explicit constexpr Time(__int128 ns) : ns_(ns) {}
  // Nanoseconds since 0001-01-01T00:00:00Z.
  __int128 ns_ = 0;
};

}  // namespace kestrodb::services::meta
