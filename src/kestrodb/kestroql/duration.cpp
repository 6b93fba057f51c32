/*
 * Converts between duration text such as "36h" and a signed count of nanoseconds. ParseDuration
 * cuts the unit off the end, reads the rest as an integer and multiplies the two with an overflow
 * check. AppendDuration works the other way, trying units from weeks downwards, and FormatDuration
 * wraps it for callers that want a new string.
 */
#include "kestrodb/kestroql/duration.h"

#include <charconv>

#include "base/utf8.h"
#include "kestrodb/kestroql/append_int.h"
#include "kestrodb/kestroql/errors.h"

namespace kestrodb::kestroql {

// Reads a decimal signed 64-bit integer with an optional leading "+" or "-";
// nothing else is accepted.
static bool parseSignedDecimal(std::string_view text, std::int64_t& out) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed here. The digit check
  // then keeps "+-5" from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out, 10);
  return ec == std::errc() && p == end;
}

base::Result<std::int64_t> ParseDuration(std::string_view text) {
  if (text.size() < 2) return base::Fail(ErrInvalidDuration);

  std::string_view number;
  std::int64_t unit = 0;
  // "ms" must be tried before the single-character units, or "5ms" would lose only its "s" and
  // leave "5m" as the number.
  if (text.size() > 2 && text.ends_with("ms")) {
    number = text.substr(0, text.size() - 2);
    unit = kDurationMillisecond;
  } else {
    // The micro sign takes two bytes in UTF-8, so the last code point is decoded instead of taking
    // the last byte.
    base::DecodedRune last = base::DecodeLastUtf8(text);
    number = text.substr(0, text.size() - last.size);
    switch (last.rune) {
      case U'u':
      case 0x00B5:  // MICRO SIGN
        unit = kDurationMicrosecond;
        break;
      case U's':
        unit = kDurationSecond;
        break;
      case U'm':
        unit = kDurationMinute;
        break;
      case U'h':
        unit = kDurationHour;
        break;
      case U'd':
        unit = kDurationDay;
        break;
      case U'w':
        unit = kDurationWeek;
        break;
      default:
        break;
    }
  }

  std::int64_t n = 0;
  if (!parseSignedDecimal(number, n)) return base::Fail(ErrInvalidDuration);
  if (unit == 0) return base::Fail(ErrInvalidDuration);
  std::int64_t d = 0;
  if (__builtin_mul_overflow(n, unit, &d)) return base::Fail(ErrInvalidDuration);
  return d;
}

std::string FormatDuration(std::int64_t d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

void AppendDuration(std::string& out, std::int64_t d) {
  if (d == 0) {
    out += "0s";
    return;
  }
  struct Unit {
    std::int64_t size;
    const char* text;
  };
  static constexpr Unit kUnits[] = {
      {kDurationWeek, "w"},   {kDurationDay, "d"},    {kDurationHour, "h"},
      {kDurationMinute, "m"}, {kDurationSecond, "s"}, {kDurationMillisecond, "ms"},
  };
  std::int64_t n = d / kDurationMicrosecond;
  const char* unit = "u";
  for (const Unit& u : kUnits) {
    if (d % u.size == 0) {
      n = d / u.size;
      unit = u.text;
      break;
    }
  }
  AppendInt(out, n);
  out += unit;
}

}  // namespace kestrodb::kestroql
