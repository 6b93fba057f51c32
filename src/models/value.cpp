/*
 * Converts instants to and from text, and turns the text cells of fetched rows into integers,
 * booleans and times. One formatter and one strict parser serve both the store's form and RFC
 * 3339, which differ in what is printed between and after the fields and in whether a zone must be
 * present. The cell readers report NULL as an error instead of substituting a default, and
 * CellTime then continues through the store's parser.
 */
#include "models/value.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace models {

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

namespace {

std::string FormatWith(Time t, char sep, const char* suffix) {
  // Floor, unlike truncation, keeps the time of day non-negative before 1970: -1 second becomes
  // day -1 plus 86399 seconds, printed as 1969-12-31 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), sep, hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), suffix);
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD?HH:MM:SS[.frac][Z|+HH[:MM]|-HH[:MM]]", sep being ' ' or 'T'.
base::Result<Time> ParseTime(std::string_view s, bool need_zone) {
  auto bad = [&] { return base::Fail(fmt::format("invalid time {:?}", std::string(s))); };
  int y, mo, d, h, mi, se;
  // The length test comes before s[4] is read, so every fixed index up to 18 is in range.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se))
    return bad();
  std::size_t i = 19;
  // A fraction needs at least one digit, but its value is dropped: "12:00:00.999" reads as
  // 12:00:00.
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return bad();
  }
  int offset_min = 0;
  bool zone = false;
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') {
      ++i;
      zone = true;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!Digits(s, i + 1, 2, oh)) return bad();
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!Digits(s, i + 1, 2, om)) return bad();
        i += 3;
      } else if (i + 2 <= s.size() && Digits(s, i, 2, om)) {
        i += 2;
      }
      // Local time east of UTC is ahead of it, so the offset is subtracted below: +05:30 gives 330
      // minutes, and midnight there is 18:30:00 UTC of the day before.
      offset_min = sign * (oh * 60 + om);
      zone = true;
    }
  }
  if (i != s.size() || (need_zone && !zone)) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // ok() refuses dates such as February 30. Second 60, a leap second, is accepted and rolls over:
  // 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  Time t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(se) - std::chrono::minutes(offset_min);
  return t;
}

}  // namespace

std::string FormatStoreTime(Time t) { return FormatWith(t, ' ', ""); }
base::Result<Time> ParseStoreTime(std::string_view text) { return ParseTime(text, false); }
std::string FormatRFC3339(Time t) { return FormatWith(t, 'T', "Z"); }
base::Result<Time> ParseRFC3339(std::string_view text) { return ParseTime(text, true); }

base::Result<std::int64_t> CellInt(const Cell& c) {
  if (!c) return base::Fail("sql: NULL where an integer was expected");
  std::string_view s = *c;
  std::size_t start = 0;
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over.
  if (!s.empty() && s[0] == '+') start = 1;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size() && s.size() > start) return v;
  // A number above the signed range read back from an unsigned column.
  std::uint64_t u = 0;
  auto [p2, ec2] = std::from_chars(s.data() + start, s.data() + s.size(), u);
  // The bit pattern is kept: 18446744073709551615 comes back as -1. The unsigned parse refuses a
  // minus sign, so a number below the signed range still ends as an error.
  if (ec2 == std::errc() && p2 == s.data() + s.size() && s.size() > start)
    return static_cast<std::int64_t>(u);
  return base::Fail(fmt::format("sql: {:?} is not an integer", std::string(s)));
}

base::Result<bool> CellBool(const Cell& c) {
  if (!c) return base::Fail("sql: NULL where a boolean was expected");
  const std::string& s = *c;
  if (s == "1" || s == "t" || s == "true" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "false" || s == "FALSE") return false;
  return base::Fail(fmt::format("sql: {:?} is not a boolean", s));
}

base::Result<Time> CellTime(const Cell& c) {
  if (!c) return base::Fail("sql: NULL where a time was expected");
  return ParseStoreTime(*c);
}

}  // namespace models
