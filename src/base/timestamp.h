// A point in time with nanosecond resolution and the zone offset it was
// written with.
//
// `Timestamp` covers the whole proleptic Gregorian calendar range that text
// formats use (years 0000 to 9999 and beyond): seconds since the Unix epoch in
// UTC, a nanosecond part and the offset east of UTC in seconds. Two values are
// equal when they name the same instant with the same offset. The zero value
// is 1970-01-01T00:00:00Z; `Timestamp::Zero()` is the distinct "unset" instant
// 0001-01-01T00:00:00Z.
//
// Plain value type; safe to copy and read from any thread.
#pragma once

#include <cstdint>

namespace base {

struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
};

struct Timestamp {
  int64_t unix_seconds = 0;  // UTC
  int32_t nanos = 0;         // 0..999999999
  int32_t offset_seconds = 0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;

  // Days since 1970-01-01 of a proleptic Gregorian date.
  static constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  }

  static constexpr bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
  static constexpr int DaysInMonth(int64_t y, int m) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
  }

  // The instant at which the local wall-clock time `c` is read at `offset`.
  static constexpr Timestamp FromCivil(const CivilTime& c, int32_t offset) {
    const int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
    const int64_t local = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    return Timestamp{local - offset, c.nanosecond, offset};
  }

  // The unset instant 0001-01-01T00:00:00Z.
  static constexpr Timestamp Zero() { return FromCivil(CivilTime{1, 1, 1, 0, 0, 0, 0}, 0); }

  // The wall-clock time at this value's own offset.
  constexpr CivilTime Local() const {
    const int64_t local = unix_seconds + offset_seconds;
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t secs = local - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime c;
    c.year = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    c.nanosecond = nanos;
    return c;
  }
};

}  // namespace base
