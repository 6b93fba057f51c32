/*
 * Holds instants as 128-bit nanosecond counts from year 1 and converts them to and from Unix
 * nanoseconds, calendar fields and RFC 3339 text. Calendar work goes through a pair of inverse
 * day-number functions whose day 0 is 1970-01-01, so Date adds kUnixEpochNanos to their result and
 * Format subtracts it first. ParseRFC3339 checks the text, gives the fields to Date and then
 * removes the zone offset with Add. Arithmetic stays in 128 bits, and values are clamped where
 * they leave as 64-bit numbers.
 */
#include "kestrodb/services/meta/time.h"

#include <limits>

#include <fmt/format.h>

namespace kestrodb::services::meta {

namespace {

constexpr __int128 kNanosPerSecond = 1000000000;
constexpr __int128 kNanosPerDay = kNanosPerSecond * 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 719162;
// About 6.2e19, more than a signed 64-bit integer can hold, so the product has to be formed in
// __int128.
constexpr __int128 kUnixEpochNanos = kUnixEpochDays * kNanosPerDay;

// Division rounding down, where the built-in operator rounds toward zero: -1 / 12 is 0 there and
// -1 here. Times before an epoch and months below 1 depend on this. b must not be 0.
__int128 FloorDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years run from March here, so January and February belong to the year before. That puts the
  // leap day last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, which keeps yoe within
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // March becomes month 0 and February month 11. The 153/5 formula yields the days before a month:
  // April is 1, and (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// Undoes DaysFromCivil. For z = 0 the shifted day is 719468, which gives era 4, doe 135080, yoe
// 369 and doy 306; that is month index 10, day 1, hence 1970-01-01.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Without that the last day of a leap year would
  // count as the next year: doe 1460 must give (1460 - 1) / 365 = 3, not 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

const base::Error kErrBadTime = base::Error::New("invalid RFC 3339 time");

}  // namespace

Time Time::FromUnixNano(std::int64_t ns) { return Time(kUnixEpochNanos + ns); }

Time Time::MaxUnixNano() { return FromUnixNano(std::numeric_limits<std::int64_t>::max()); }

Time Time::Date(std::int64_t year, int month, int day, int hour, int minute, int second,
                std::int64_t nanosecond) {
  // Normalise the month into 1..12, carrying into the year.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  // The year takes its carry while m0 still holds the full month offset. Month 0 gives m0 = -1, so
  // the year drops by one and m0 becomes 11, December.
  year += static_cast<std::int64_t>(FloorDiv(m0, 12));
  m0 -= static_cast<std::int64_t>(FloorDiv(m0, 12)) * 12;
  // The day is an offset from the first of the month, so it needs no range check: day 0 is the
  // last day of the month before.
  const std::int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  __int128 ns = static_cast<__int128>(days) * kNanosPerDay;
  ns += static_cast<__int128>(hour) * 3600 * kNanosPerSecond;
  ns += static_cast<__int128>(minute) * 60 * kNanosPerSecond;
  ns += static_cast<__int128>(second) * kNanosPerSecond;
  ns += nanosecond;
  return Time(kUnixEpochNanos + ns);
}

std::int64_t Time::UnixNano() const {
  const __int128 ns = ns_ - kUnixEpochNanos;
  // Both limits are compared in 128 bits, before the cast that would otherwise wrap.
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

Time Time::Add(base::Duration d) const { return Time(ns_ + d); }

base::Duration Time::Sub(Time u) const {
  const __int128 d = ns_ - u.ns_;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<base::Duration>(d);
}

Time Time::Truncate(base::Duration d) const {
  if (d <= 0) return *this;
  // Rounding down also holds for instants before year 1: one nanosecond before it, truncated to an
  // hour, is a full hour before it.
  return Time(FloorDiv(ns_, d) * d);
}

std::string Time::Format() const {
  const __int128 unix_ns = ns_ - kUnixEpochNanos;
  // Rounding down keeps rem within one day and non-negative. For -1 ns the day is -1 and rem is
  // 86399999999999, which prints as 23:59:59.999999999 on 1969-12-31.
  const std::int64_t days = static_cast<std::int64_t>(FloorDiv(unix_ns, kNanosPerDay));
  std::int64_t rem = static_cast<std::int64_t>(unix_ns - static_cast<__int128>(days) * kNanosPerDay);
  const Civil c = CivilFromDays(days);
  const std::int64_t nanos = rem % 1000000000;
  std::int64_t secs = rem / 1000000000;
  const int hh = static_cast<int>(secs / 3600);
  const int mm = static_cast<int>(secs / 60 % 60);
  const int ss = static_cast<int>(secs % 60);
  // The sign is written separately because a width of four would count it: year -5 must give
  // -0005, not -005.
  std::string out = c.year < 0 ? fmt::format("-{:04d}", -c.year) : fmt::format("{:04d}", c.year);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, hh, mm, ss);
  if (nanos != 0) {
    // Padding to nine digits comes before trimming, as the leading zeros carry the scale: 120 ns
    // becomes 000000120 and then 00000012.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

base::Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&] { return base::Fail(base::Error::WithCause(
                        fmt::format("parsing time \"{}\": invalid RFC 3339 time", s), kErrBadTime)); };
  std::size_t pos = 0;
  // Reads exactly n digits, and moves pos only when all of them are there.
  auto digits = [&](std::size_t n, std::int64_t* out) {
    if (pos + n > s.size()) return false;
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  // Takes lower-case t and z as well. A mismatch leaves pos alone, so the zone step can try Z
  // first and then a sign.
  auto expect = [&](char want) {
    if (pos < s.size() && (s[pos] == want || (want == 'T' && s[pos] == 't') ||
                           (want == 'Z' && s[pos] == 'z'))) {
      ++pos;
      return true;
    }
    return false;
  };
  std::int64_t year, month, day, hour, minute, second;
  if (!digits(4, &year) || !expect('-') || !digits(2, &month) || !expect('-') ||
      !digits(2, &day) || !expect('T') || !digits(2, &hour) || !expect(':') ||
      !digits(2, &minute) || !expect(':') || !digits(2, &second)) {
    return fail();
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, without rounding.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return fail();
    // Scales short fractions to nanoseconds: .5 reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_min = 0;
  if (expect('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    std::int64_t oh, om;
    if (!digits(2, &oh) || !expect(':') || !digits(2, &om) || oh > 23 || om > 59) return fail();
    offset_min = sign * (oh * 60 + om);
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Date would carry such fields over, turning April 31 into May 1, so they must be refused here.
  // The month test comes before the table lookup it guards. Second 60 is refused too.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 ||
      minute > 59 || second > 59) {
    return fail();
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return fail();
  Time t = Date(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                static_cast<int>(minute), static_cast<int>(second), nanos);
  // Local time minus its offset is UTC: 15:27 at +02:00 has offset_min 120 and becomes 13:27.
  return t.Add(-offset_min * 60 * base::kSecond);
}

}  // namespace kestrodb::services::meta
