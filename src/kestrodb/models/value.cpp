/*
 * Looks up object members and turns values and floats into text. The float printers share one
 * path: ShortestDigits reduces a number to sign, digits and exponent, and Fixed lays these out
 * without an exponent. NaN and infinities go to Special before any digits are taken. ValueText
 * starts an empty string and AppendText adds to it, calling itself for lists and objects.
 */
#include "kestrodb/models/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace kestrodb::models {

const Value* Value::Find(std::string_view key) const {
  const auto* obj = get<Object>();
  if (obj == nullptr) return nullptr;
  // Walking backwards makes the first hit the last member of that name: with {a:1, b:2, a:3},
  // Find("a") stops at 3. The pointer leads into this object and lasts only while the member stays
  // in place.
  for (auto it = obj->rbegin(); it != obj->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// The shortest round-trip digits of `f` and its decimal exponent:
// 1500 -> ("15", 3), i.e. 1.5e3.
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

// `f` must be finite, since "inf" has no exponent part to split off. With `single` the digits are
// those of the float, so 0.1f gives "1" and not the long expansion of its double value.
Digits ShortestDigits(double f, bool single) {
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view es = s.substr(e + 1);
  // std::from_chars refuses a leading plus sign, which would leave the exponent of "1.5e+03" at 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), d.exp);
  return d;
}

std::string Special(double f) {
  if (std::isnan(f)) return "NaN";
  return f > 0 ? "+Inf" : "-Inf";
}

std::string Fixed(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int point = d.exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(d.digits.size());
  // Three layouts: 1e-4 has point -3 and gives "0." + "000" + "1"; 1500 has point 4 and pads "15"
  // with two zeros; 123.45 has point 3 and splits into "123" and "45".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string FormatFloatF(double f, bool single) {
  if (!std::isfinite(f)) return Special(f);
  return Fixed(ShortestDigits(f, single));
}

std::string FormatFloatG(double f, bool single) {
  if (!std::isfinite(f)) return Special(f);
  const Digits d = ShortestDigits(f, single);
  if (d.exp >= -4 && d.exp < 21) return Fixed(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += fmt::format("e{}{:02d}", d.exp < 0 ? '-' : '+', d.exp < 0 ? -d.exp : d.exp);
  return out;
}

namespace {

void AppendText(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bool comes before the integral branch because std::is_integral_v<bool> is true;
        // otherwise true would print as 1.
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          out += FormatFloatG(x, true);
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatFloatG(x, false);
        } else if constexpr (std::is_integral_v<T>) {
          out += fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(x));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += '[';
          for (size_t i = 0; i < x.data.size(); ++i) {
            if (i > 0) out += ' ';
            // Going through unsigned char makes byte 0xff print as 255 even where plain char is
            // signed.
            out += fmt::format("{}", static_cast<unsigned>(static_cast<unsigned char>(x.data[i])));
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, Value::List>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            AppendText(out, x[i]);
          }
          out += ']';
        } else {
          // Objects print like tables: keys in byte order, the last member of
          // a repeated name winning.
          std::vector<const std::pair<std::string, Value>*> members;
          for (const auto& m : x) {
            // `members` holds pointers into x, one per name, and a repeated name redirects its
            // pointer to the newer pair. The search is linear, so the time grows with the square
            // of the number of distinct names.
            auto same = std::find_if(members.begin(), members.end(), [&](auto* p) { return p->first == m.first; });
            if (same != members.end()) {
              *same = &m;
            } else {
              members.push_back(&m);
            }
          }
          std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
          out += "map[";
          for (size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ' ';
            out += members[i]->first;
            out += ':';
            AppendText(out, members[i]->second);
          }
          out += ']';
        }
      },
      v.variant());
}

}  // namespace

std::string ValueText(const Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

}  // namespace kestrodb::models
