#include "toml/ast/value.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "base/utf8.h"

namespace toml::ast {

namespace {

using base::AppendUtf8;

std::string Quote(const std::string& s) { return fmt::format("\"{}\"", s); }

constexpr const char* kTimeLayout = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace

std::string RunesToString(Runes r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) AppendUtf8(out, c);
  return out;
}

base::Result<int64_t> ParseInt(const std::string& text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return base::Fail("strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax");
  uint64_t v = 0;
  bool range = false;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return base::Fail("strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax");
    if (range) continue;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) {
      range = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (range) return base::Fail("strconv.ParseInt: parsing " + Quote(text) + ": value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

base::Result<double> ParseFloat(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // Only decimal forms are floats here; strtod's hexadecimal and named forms
  // are refused.
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      digits = false;
      break;
    }
  }
  if (!digits) return base::Fail("strconv.ParseFloat: parsing " + Quote(text) + ": invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size())
    return base::Fail("strconv.ParseFloat: parsing " + Quote(text) + ": invalid syntax");
  if (errno == ERANGE && std::isinf(v))
    return base::Fail("strconv.ParseFloat: parsing " + Quote(text) + ": value out of range");
  return v;  // underflow reads as the nearest representable value
}

base::Result<bool> Boolean::Bool() const {
  if (Value == "true") return true;
  if (Value == "false") return false;
  return base::Fail("strconv.ParseBool: parsing " + Quote(Value) + ": invalid syntax");
}

base::Result<int64_t> Integer::Int() const { return ParseInt(Value); }
base::Result<double> Float::Float64() const { return ParseFloat(Value); }
base::Result<base::Timestamp> Datetime::Time() const { return ParseTime(Value); }

base::Result<base::Timestamp> ParseTime(const std::string& text) {
  size_t i = 0;
  auto syntax = [&](std::string_view elem) {
    return base::Fail(fmt::format("parsing time {} as \"{}\": cannot parse {} as \"{}\"", Quote(text), kTimeLayout,
                                  Quote(text.substr(std::min(i, text.size()))), elem));
  };
  auto range = [&](std::string_view what) {
    return base::Fail(fmt::format("parsing time {}: {} out of range", Quote(text), what));
  };
  auto digits = [&](int n, int& out) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  base::CivilTime c;
  int year = 0;
  if (!digits(4, year)) return syntax("2006");
  c.year = year;
  if (!lit('-')) return syntax("-");
  if (!digits(2, c.month)) return syntax("01");
  if (c.month < 1 || c.month > 12) return range("month");
  if (!lit('-')) return syntax("-");
  if (!digits(2, c.day)) return syntax("02");
  if (c.day < 1 || c.day > 31) return range("day");
  if (!lit('T')) return syntax("T");
  if (!digits(2, c.hour)) return syntax("15");
  if (c.hour >= 24) return range("hour");
  if (!lit(':')) return syntax(":");
  if (!digits(2, c.minute)) return syntax("04");
  if (c.minute >= 60) return range("minute");
  if (!lit(':')) return syntax(":");
  if (!digits(2, c.second)) return syntax("05");
  if (c.second >= 60) return range("second");
  if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
    ++i;
    int32_t ns = 0;
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (n < 9) {
        ns = ns * 10 + (text[i] - '0');
        ++n;
      }
      ++i;
    }
    for (; n < 9; ++n) ns *= 10;
    c.nanosecond = ns;
  }
  int32_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    bool neg = text[i] == '-';
    ++i;
    int hh = 0, mm = 0;
    if (!digits(2, hh)) return syntax("Z07:00");
    if (!lit(':')) return syntax("Z07:00");
    if (!digits(2, mm)) return syntax("Z07:00");
    if (hh > 24) return range("time zone offset hour");
    if (mm > 60) return range("time zone offset minute");
    offset = (hh * 3600 + mm * 60) * (neg ? -1 : 1);
  } else {
    return syntax("Z07:00");
  }
  if (i != text.size())
    return base::Fail(fmt::format("parsing time {}: extra text: {}", Quote(text), Quote(text.substr(i))));
  if (c.day > base::Timestamp::DaysInMonth(c.year, c.month)) return range("day");
  return base::Timestamp::FromCivil(c, offset);
}

std::string FormatTime(const base::Timestamp& t) {
  base::CivilTime c = t.Local();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_seconds == 0) {
    out += "Z";
  } else {
    int32_t off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace toml::ast
