/*
 * Converts nanosecond counts to text and back. Formatting works on an unsigned magnitude and fills
 * a string from its last byte to its first, fraction digits before whole digits, then reverses it
 * once at the end. Parsing walks the text from the front, turns each number and its unit into
 * nanoseconds and adds them to an unsigned total. The sign is applied last, because the negative
 * range reaches one further than the positive.
 */
#include "base/duration.h"

#include <algorithm>
#include <limits>

namespace base {
namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped) into
// the reversed buffer and returns v with those digits removed.
std::uint64_t AppendFraction(std::string& rev, std::uint64_t v, int prec) {
  // Turns true at the first nonzero digit from the right, which drops trailing zeros: 1500 with
  // prec 3 skips two zeros, writes '5' and '.', and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void AppendInt(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::string rev;  // built back to front
  std::uint64_t u = static_cast<std::uint64_t>(d);
  const bool neg = d < 0;
  // Unsigned negation also covers the lowest int64, whose magnitude 2^63 has no positive signed
  // counterpart.
  if (neg) u = 0 - u;
  if (u < static_cast<std::uint64_t>(kSecond)) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < static_cast<std::uint64_t>(kMicrosecond)) {
      prec = 0;
      rev += 'n';
    } else if (u < static_cast<std::uint64_t>(kMillisecond)) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" (U+00B5), reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = AppendFraction(rev, u, prec);
    AppendInt(rev, u);
  } else {
    rev += 's';
    u = AppendFraction(rev, u, 9);
    // 3723 whole seconds leave 3 here, then 62 minutes leave 2, then 1 hour remains: "1h2m3s".
    AppendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      AppendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  std::reverse(rev.begin(), rev.end());
  return rev;
}

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration " + orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  // 2^63 is the magnitude of the lowest int64, so it must pass until the sign is known.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying, so the last step that passes cannot wrap; the flag stays set
      // whatever v becomes afterwards.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool frac_overflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!frac_overflow) {
          if (f > (kMax - 1) / 10) {
            frac_overflow = true;  // drop further digits
          } else {
            f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    // The unit runs up to the next digit or '.', so a blank counts as part of it: "5 s" fails with
    // the unknown unit " s".
    if (k == 0) return Fail("time: missing unit in duration " + orig);
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const Unit& cand : kUnits) {
      if (cand.name == u) unit = &cand;
    }
    if (unit == nullptr) {
      return Fail("time: unknown unit " + std::string(u) + " in duration " + orig);
    }
    // Dividing first keeps the product within kMax; for "h" the largest whole count is 2562047.
    if (v > kMax / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // In "1.5h" f is 5 and scale is 10, which adds 1.8e12 ns. The cast truncates, so ".5ns" adds
      // 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return static_cast<Duration>(0 - total);
  // Without a minus sign 2^63 does not fit, so the limit here is one lower.
  if (total > kMax - 1) return invalid();
  return static_cast<Duration>(total);
}

}  // namespace base
