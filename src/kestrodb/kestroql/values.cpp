// The Parser's readers of single values: integers, durations, names, dotted
// names, strings and lists of them.

#include <charconv>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "kestrodb/kestroql/duration.h"
#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/quote.h"

namespace kestrodb::kestroql {
namespace {

// Decimal conversion of a whole integer literal. Signed values may carry a
// leading "+" or "-"; unsigned values no sign at all. Returns the empty
// text on success, else the reason.
template <class T>
std::string convertDecimal(std::string_view lit, T& out) {
  std::string_view digits = lit;
  if constexpr (std::is_signed_v<T>) {
    // std::from_chars takes a leading "-" for signed types but no "+", so the plus is removed
    // first. What remains of "+-1" would then convert as -1; emptying the view sends it to the
    // invalid syntax branch instead.
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      if (!digits.empty() && digits.front() == '-') digits = {};  // "+-1"
    }
  }
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, out, 10);
  // The range error is reported when the whole literal was digits. An overlong number followed by
  // a stray letter leaves p before the end and counts as invalid syntax.
  if (ec == std::errc::result_out_of_range && p == end) {
    return fmt::format("parsing \"{}\": value out of range", lit);
  }
  // Stopping before the end is an error too, so "12x" does not pass as 12.
  if (ec != std::errc() || p != end || digits.empty()) {
    return fmt::format("parsing \"{}\": invalid syntax", lit);
  }
  return {};
}

// The width of T sets the upper limit: 4294967296 is out of range for std::uint32_t but fits
// std::uint64_t.
template <class T>
base::Result<T> parseUnsigned(Parser& p) {
  ScannedToken t = p.scanIgnoreWhitespace();
  if (t.tok != INTNUMBER) return base::Fail(newParseError(tokstr(t.tok, t.lit), {"integer"}, t.pos));
  T v = 0;
  if (std::string why = convertDecimal(t.lit, v); !why.empty()) {
    return base::Fail(newParseErrorMessage(std::move(why), t.pos));
  }
  return v;
}

}  // namespace

// Both bounds are inclusive. A literal too large for 64 bits fails in the conversion; one that
// fits but lies outside the bounds gets the message with the limits, as 11 does for min 1 and max
// 10.
base::Result<std::int64_t> Parser::parseInt(std::int64_t min, std::int64_t max) {
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != INTNUMBER) return base::Fail(newParseError(tokstr(t.tok, t.lit), {"integer"}, t.pos));
  std::int64_t v = 0;
  if (std::string why = convertDecimal(t.lit, v); !why.empty()) {
    return base::Fail(newParseErrorMessage(std::move(why), t.pos));
  }
  if (v < min || v > max) {
    return base::Fail(newParseErrorMessage(
        fmt::format("invalid value {}: must be {} <= n <= {}", v, min, max), t.pos));
  }
  return v;
}

base::Result<std::uint32_t> Parser::parseUInt32() { return parseUnsigned<std::uint32_t>(*this); }

base::Result<std::uint64_t> Parser::parseUInt64() { return parseUnsigned<std::uint64_t>(*this); }

base::Result<std::int64_t> Parser::parseDuration() {
  ScannedToken t = scanIgnoreWhitespace();
  // INF is returned as 0, so from the number alone a caller cannot tell it from a duration of
  // zero.
  if (t.tok == INF) return std::int64_t{0};
  if (t.tok != DURATIONVAL) {
    return base::Fail(newParseError(tokstr(t.tok, t.lit), {"duration"}, t.pos));
  }
  base::Result<std::int64_t> d = ParseDuration(t.lit);
  // The error of ParseDuration is rebuilt from its text so that it carries the position of this
  // token.
  if (!d) return base::Fail(newParseErrorMessage(d.error().Text(), t.pos));
  return *d;
}

base::Result<std::string> Parser::parseIdent() {
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != IDENT) {
    return base::Fail(newParseError(tokstr(t.tok, t.lit), {"identifier"}, t.pos));
  }
  return std::string(t.lit);
}

// Reads at least one name. A comma demands another name, so "a, b," fails, and the token that ends
// the list is put back for the caller.
base::Result<std::vector<std::string>> Parser::parseIdentList() {
  std::vector<std::string> idents;
  for (;;) {
    base::Result<std::string> ident = parseIdent();
    if (!ident) return base::Fail(ident.error());
    idents.push_back(std::move(*ident));
    if (scanIgnoreWhitespace().tok != COMMA) {
      unscan();
      return idents;
    }
  }
}

// Empty middle segments are kept to hold their place: "a..b" gives "a", "" and "b". Callers can
// therefore tell a skipped part from a shorter name.
base::Result<std::vector<std::string>> Parser::parseSegmentedIdents() {
  base::Result<std::string> first = parseIdent();
  if (!first) return base::Fail(first.error());
  std::vector<std::string> segments;
  segments.reserve(3);
  segments.push_back(std::move(*first));

  for (;;) {
    // Plain scan does not skip whitespace, so a blank before a dot ends the name: "a .b" yields
    // just "a".
    if (scan().tok != DOT) {
      unscan();
      break;
    }
    const char32_t ch = peekRune();
    // A "/" or ":" after the dot belongs to something the caller reads next. The dot is already
    // consumed and adds no segment, so "db../x/" returns "db" and "" with the input standing at
    // the slash.
    if (ch == U'/' || ch == U':') break;
    // The second of two dots is peeked, not consumed. The next turn of the loop scans it as the
    // separator before the following segment.
    if (ch == U'.') {
      segments.emplace_back();
      continue;
    }
    base::Result<std::string> next = parseIdent();
    if (!next) return base::Fail(next.error());
    segments.push_back(std::move(*next));
  }

  // The count is checked after the whole name is read, so the message can quote all of it, as for
  // "a.b.c.d".
  if (segments.size() > 3) {
    return base::Fail(newParseErrorMessage(
        fmt::format("too many segments in {}", QuoteIdent(segments)), Pos{}));
  }
  return segments;
}

base::Result<std::string> Parser::parseString() {
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != STRING) return base::Fail(newParseError(tokstr(t.tok, t.lit), {"string"}, t.pos));
  return std::string(t.lit);
}

// Works like parseIdentList with quoted strings: one is required, and a trailing comma is an
// error.
base::Result<std::vector<std::string>> Parser::parseStringList() {
  std::vector<std::string> strings;
  for (;;) {
    base::Result<std::string> s = parseString();
    if (!s) return base::Fail(s.error());
    strings.push_back(std::move(*s));
    if (scanIgnoreWhitespace().tok != COMMA) {
      unscan();
      return strings;
    }
  }
}

}  // namespace kestrodb::kestroql
