// The expression parser: binary operators by precedence over operands
// (parenthesised expressions, calls, variable references with a cast,
// bound parameters, literals, patterns, wildcards and DISTINCT forms).
//
// Nesting is bounded: parentheses and calls may nest at most
// kMaxExprDepth deep, and no expression tree grows deeper than that
// either (long operator chains included), so that parsing, walking,
// copying and rendering a parsed tree never exhaust the stack.

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "kestrodb/kestroql/duration.h"
#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/pattern_cache.h"

namespace kestrodb::kestroql {
namespace {

// Reports the token that was found, rendered by tokstr, against the list of what would have
// fitted, at the token's own position.
base::Error expected(const ScannedToken& t, std::vector<std::string> want) {
  return newParseError(tokstr(t.tok, t.lit), std::move(want), t.pos);
}

base::Error tooDeep(Pos pos) {
  return newParseErrorMessage(fmt::format("expression nested more than {} levels deep", kMaxExprDepth), pos);
}

// Unicode lower-casing of a function name: ASCII letters and the
// Latin-1, Greek and Cyrillic capitals of the basic blocks.
std::string lowerName(std::string_view name) {
  // ASCII names, nearly all of them, are lower-cased in place.
  std::string out(name);
  // The index outlives the loop. If it reaches the end the name was pure ASCII and is finished,
  // otherwise it marks the first byte that needs decoding.
  std::size_t i = 0;
  for (; i < out.size() && static_cast<unsigned char>(out[i]) < 0x80; ++i) {
    out[i] = base::AsciiLower(out[i]);
  }
  if (i == out.size()) return out;
  out.resize(i);
  name.remove_prefix(i);
  while (!name.empty()) {
    const auto b = static_cast<unsigned char>(name.front());
    if (b < 0x80) {
      out.push_back(base::AsciiLower(static_cast<char>(b)));
      name.remove_prefix(1);
      continue;
    }
    base::DecodedRune d = base::DecodeUtf8(name);
    name.remove_prefix(d.size);
    char32_t c = d.rune;
    // In these ranges the small letter lies 32 above the capital, so U+00C9 becomes U+00E9. U+00D7
    // is the multiplication sign and U+03A2 is unassigned, so both are left out. Characters
    // outside the ranges are written back unchanged.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
      c += 32;
    } else if (c >= 0x400 && c <= 0x40F) {
      // This Cyrillic row lies 80 below its small letters: U+0401 becomes U+0451.
      c += 80;
    }
    base::AppendUtf8(out, c);
  }
  return out;
}

bool parseInt64(std::string_view lit, std::int64_t& out) {
  // std::from_chars accepts a minus but no plus, so one plus is dropped first. The final p == end
  // test refuses trailing characters, and 9223372036854775808 fails as out of range.
  if (!lit.empty() && lit.front() == '+') lit.remove_prefix(1);
  if (lit.empty() || lit.front() == '+') return false;
  const char* end = lit.data() + lit.size();
  auto [p, ec] = std::from_chars(lit.data(), end, out, 10);
  return ec == std::errc() && p == end;
}

// A decimal number with an optional sign; false only when it lies beyond
// the float64 range (a value too small to represent reads as zero).
bool parseFloat64(std::string_view lit, double& out) {
  bool neg = false;
  if (!lit.empty() && (lit.front() == '+' || lit.front() == '-')) {
    neg = lit.front() == '-';
    lit.remove_prefix(1);
  }
  const char* end = lit.data() + lit.size();
  // The fixed format has no exponent, so "1e3" stops at the "e" and fails the p != end test.
  auto [p, ec] = std::from_chars(lit.data(), end, out, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports the same error for too large and too small. A nonzero digit before the
    // point means too large. With only zeros there, as in "0.000...1", the value is too small and
    // becomes 0.
    const std::string_view whole = lit.substr(0, lit.find('.'));
    if (whole.find_first_not_of('0') != std::string_view::npos) return false;
    out = 0;
  } else if (ec != std::errc() || p != end) {
    return false;
  }
  if (neg) out = -out;
  return true;
}

// The cases are positions in ParamValue's list of alternatives, so reordering that variant would
// change the names reported here. Booleans, doubles, 64-bit integers and strings never get this
// far, because bindParam has already returned for them.
std::string kindName(const ParamValue& v) {
  switch (v.index()) {
    case 4:
      return "nil";
    case 5:
      return "uint64";
    case 6:
      return "int32";
    case 7:
      return "[]string";
    default:
      return "unknown";
  }
}

}  // namespace

// Reads operands and operators in turn until a token that is no operator, which is pushed back for
// the caller. The depth of the finished tree is passed on through lastDepth_, which parseUnaryExpr
// and parseCall also set.
base::Result<ExprPtr> Parser::ParseExpr() {
  // parseCall raises the same counter, so a parenthesis costs one level and a call with arguments
  // two. The guard lowers it again on every return, errors included.
  const int nesting = ++nesting_;
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{nesting_};
  if (nesting > kMaxExprDepth) return base::Fail(tooDeep(s_.curr().pos));

  // The tree grows along its right edge under a placeholder root whose RHS
  // holds the expression so far. `depth` bounds the tree's depth from above.
  BinaryExpr root;
  base::Result<ExprPtr> first = parseUnaryExpr();
  if (!first) return first;
  root.RHS = std::move(*first);
  // lastDepth_ has to be copied now, because reading the next operand overwrites it.
  int depth = lastDepth_;

  for (;;) {
    ScannedToken opTok = scanIgnoreWhitespace();
    const Token op = opTok.tok;
    if (!isOperator(op)) {
      unscan();
      lastDepth_ = depth;
      return std::move(root.RHS);
    }

    ExprPtr rhs;
    int rhsDepth = 1;
    if (op == MATCHES || op == NOTMATCHES) {
      // The right side of a match is read from raw characters by parseRegex, before any token scan
      // can take the opening slash.
      consumeWhitespace();
      base::Result<std::shared_ptr<RegexLiteral>> re = parseRegex();
      if (!re) return base::Fail(re.error());
      if (!*re) return base::Fail(expected(scanIgnoreWhitespace(), {"regex"}));
      rhs = std::move(*re);
    } else {
      base::Result<ExprPtr> operand = parseUnaryExpr();
      if (!operand) return operand;
      rhs = std::move(*operand);
      rhsDepth = lastDepth_;
    }

    // Walks down the right edge past operators that bind more loosely than the new one. In "a + b
    // * c" it passes "+" and wraps only b, giving a + (b * c). Equal precedence stops the walk, so
    // "a - b - c" becomes (a - b) - c.
    BinaryExpr* node = &root;
    int level = 0;
    for (;;) {
      auto* r = As<BinaryExpr>(node->RHS);
      if (r == nullptr || Precedence(r->Op) >= Precedence(op)) break;
      node = r;
      ++level;
    }
    // Wrapping can deepen the tree by one, or the new operand may reach further down below its
    // level. This may overestimate: "a * b + c * d" counts 4 for a tree that is 3 deep.
    depth = std::max(depth + 1, level + 1 + rhsDepth);
    if (depth > kMaxExprDepth) return base::Fail(tooDeep(opTok.pos));
    node->RHS = std::make_shared<BinaryExpr>(op, std::move(node->RHS), std::move(rhs));
  }
}

base::Result<ExprPtr> Parser::parseUnaryExpr() {
  // A plain operand has depth 1. The parenthesis branch and parseCall replace this value with
  // their own.
  lastDepth_ = 1;
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok == LEFTPAREN) {
    base::Result<ExprPtr> inner = ParseExpr();
    if (!inner) return inner;
    const int depth = lastDepth_ + 1;
    ScannedToken close = scanIgnoreWhitespace();
    if (close.tok != RIGHTPAREN) return base::Fail(expected(close, {")"}));
    lastDepth_ = depth;
    return ExprPtr(std::make_shared<ParenExpr>(std::move(*inner)));
  }

  switch (t.tok) {
    case IDENT: {
      // scan() does not skip whitespace, so a name counts as a call only when "(" follows it
      // directly.
      const Token next = scan().tok;
      if (next == LEFTPAREN) {
        base::Result<std::shared_ptr<Call>> call = parseCall(t.lit);
        if (!call) return base::Fail(call.error());
        return ExprPtr(std::move(*call));
      }
      unscan();
      base::Result<std::shared_ptr<VarRef>> ref;
      if (next == DOT) {
        // The second unscan() returns the identifier as well, so that parseVarRef reads the dotted
        // name from its first segment.
        unscan();
        ref = parseVarRef();
      } else {
        ref = parseVarRefType(std::string(t.lit));  // a name of one segment
      }
      if (!ref) return base::Fail(ref.error());
      return ExprPtr(std::move(*ref));
    }
    case PARAMREF:
      return bindParam(std::string(t.lit));
    case NUMBER: {
      double v = 0;
      if (!parseFloat64(t.lit, v)) return base::Fail(newParseErrorMessage("unable to parse number", t.pos));
      return ExprPtr(std::make_shared<NumberLiteral>(v));
    }
    case INTNUMBER: {
      std::int64_t v = 0;
      if (!parseInt64(t.lit, v)) return base::Fail(newParseErrorMessage("unable to parse integer", t.pos));
      return ExprPtr(std::make_shared<IntegerLiteral>(v));
    }
    case DURATIONVAL: {
      base::Result<std::int64_t> d = ParseDuration(t.lit);
      if (!d) return base::Fail(newParseErrorMessage(d.error().Text(), t.pos));
      return ExprPtr(std::make_shared<DurationLiteral>(*d));
    }
    case STRING:
      return ExprPtr(std::make_shared<StringLiteral>(std::string(t.lit)));
    case TRUE:
    case FALSE:
      return ExprPtr(std::make_shared<BooleanLiteral>(t.tok == TRUE));
    case REGEX: {
      base::Result<std::shared_ptr<const re2::RE2>> re = CompilePattern(t.lit);
      if (!re) return base::Fail(newParseErrorMessage(re.error().Text(), t.pos));
      return ExprPtr(std::make_shared<RegexLiteral>(std::move(*re)));
    }
    case STAR: {
      // The "::" must touch the star. ILLEGAL stands for a wildcard without a field or tag
      // restriction.
      if (scan().tok != DOUBLECOLON) {
        unscan();
        return ExprPtr(std::make_shared<Wildcard>(ILLEGAL));
      }
      ScannedToken type = scan();
      if (type.tok != FIELD && type.tok != TAG) return base::Fail(expected(type, {"field", "tag"}));
      return ExprPtr(std::make_shared<Wildcard>(type.tok));
    }
    case DISTINCT: {
      // "distinct(x)" becomes an ordinary call, while "DISTINCT x" becomes a Distinct node holding
      // one name. After whitespace only an identifier is accepted, so "DISTINCT (x)" is an error.
      ScannedToken next = scan();
      if (next.tok == LEFTPAREN) {
        base::Result<std::shared_ptr<Call>> call = parseCall("distinct");
        if (!call) return base::Fail(call.error());
        return ExprPtr(std::move(*call));
      }
      if (next.tok == WS) {
        ScannedToken name = scanIgnoreWhitespace();
        if (name.tok != IDENT) return base::Fail(expected(name, {"identifier"}));
        return ExprPtr(std::make_shared<Distinct>(std::string(name.lit)));
      }
      return base::Fail(expected(next, {"(", "identifier"}));
    }
    default:
      return base::Fail(expected(t, {"identifier", "string", "number", "bool"}));
  }
}

// The bound value becomes a literal node directly and is not scanned as query text. The variant's
// type alone picks the node, so the string "5" stays a string.
base::Result<ExprPtr> Parser::bindParam(const std::string& name) {
  auto it = params_.find(name);
  if (it == params_.end()) return base::Fail(fmt::format("missing parameter: {}", name));
  const ParamValue& v = it->second;
  if (auto* b = std::get_if<bool>(&v)) return ExprPtr(std::make_shared<BooleanLiteral>(*b));
  if (auto* d = std::get_if<double>(&v)) return ExprPtr(std::make_shared<NumberLiteral>(*d));
  if (auto* i = std::get_if<std::int64_t>(&v)) return ExprPtr(std::make_shared<IntegerLiteral>(*i));
  // The search set below is given the explicit length 2, since a plain literal would end at its
  // NUL and look only for the carriage return.
  if (auto* s = std::get_if<std::string>(&v)) {
    // The canonical text could not carry these characters back.
    if (s->find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
      return base::Fail(fmt::format(
          "unable to bind parameter {}: text holds a carriage return or NUL character", name));
    }
    return ExprPtr(std::make_shared<StringLiteral>(*s));
  }
  return base::Fail(fmt::format("unable to bind parameter with type {}", kindName(v)));
}

base::Result<std::shared_ptr<VarRef>> Parser::parseVarRef() {
  base::Result<std::vector<std::string>> segments = parseSegmentedIdents();
  if (!segments) return base::Fail(segments.error());
  std::string name;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    if (i > 0) name.push_back('.');
    name += (*segments)[i];
  }
  return parseVarRefType(std::move(name));
}

// A name without a cast gets TypeUnknown. The "::" has to follow the name with no space between.
base::Result<std::shared_ptr<VarRef>> Parser::parseVarRefType(std::string name) {
  DataType type = TypeUnknown;
  if (scan().tok != DOUBLECOLON) {
    unscan();
  } else {
    ScannedToken t = scan();
    std::string lower;
    // The names float, integer, string and boolean arrive as identifiers and are compared in lower
    // case, so "x::FLOAT" works. Field and tag are keywords and are matched by token kind.
    if (t.tok == IDENT) lower = lowerName(t.lit);
    if (lower == "float") {
      type = TypeFloat;
    } else if (lower == "integer") {
      type = TypeInteger;
    } else if (lower == "string") {
      type = TypeString;
    } else if (lower == "boolean") {
      type = TypeBoolean;
    } else if (t.tok == FIELD) {
      type = TypeField;
    } else if (t.tok == TAG) {
      type = TypeTag;
    } else {
      return base::Fail(expected(t, {"float", "integer", "string", "boolean", "field", "tag"}));
    }
  }
  return std::make_shared<VarRef>(std::move(name), type);
}

base::Result<std::shared_ptr<RegexLiteral>> Parser::parseRegex() {
  char32_t ch = peekRune();
  if (ch == U' ' || ch == U'\t' || ch == U'\n') consumeWhitespace();
  // A null pointer without an error means that no pattern starts here, which leaves it to the
  // caller to decide whether one was required. Nothing but whitespace has been consumed by then.
  if (peekRune() != U'/') return std::shared_ptr<RegexLiteral>();

  ScannedToken t = scanRegex();
  if (t.tok == BADESCAPE) {
    return base::Fail(newParseErrorMessage(fmt::format("bad escape: {}", t.lit), t.pos));
  }
  if (t.tok == BADPATTERN) {
    return base::Fail(newParseErrorMessage(fmt::format("bad regex: {}", t.lit), t.pos));
  }
  if (t.tok != REGEX) return base::Fail(expected(t, {"regex"}));
  base::Result<std::shared_ptr<const re2::RE2>> re = CompilePattern(t.lit);
  if (!re) return base::Fail(newParseErrorMessage(re.error().Text(), t.pos));
  return std::make_shared<RegexLiteral>(std::move(*re));
}

// The caller has already consumed the opening parenthesis. The call's depth is one more than that
// of its deepest argument, so a call without arguments has depth 1.
base::Result<std::shared_ptr<Call>> Parser::parseCall(std::string_view name) {
  const int nesting = ++nesting_;
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{nesting_};
  if (nesting > kMaxExprDepth) return base::Fail(tooDeep(s_.curr().pos));

  auto call = std::make_shared<Call>(lowerName(name), std::vector<ExprPtr>{});
  int depth = 0;
  if (scan().tok != RIGHTPAREN) {
    unscan();
    for (;;) {
      base::Result<ExprPtr> arg = ParseExpr();
      if (!arg) return base::Fail(arg.error());
      call->Args.push_back(std::move(*arg));
      depth = std::max(depth, lastDepth_);
      // Plain scan() is enough here: ParseExpr has already skipped the whitespace behind the
      // argument and pushed back only the token that ended it.
      if (scan().tok != COMMA) {
        unscan();
        break;
      }
    }
    ScannedToken close = scan();
    if (close.tok != RIGHTPAREN) return base::Fail(expected(close, {")"}));
  }
  lastDepth_ = depth + 1;
  return call;
}

// Reads one expression with a temporary parser and stops at the first token that is no operator.
base::Result<ExprPtr> ParseExpr(std::string_view text) { return Parser(text).ParseExpr(); }

}  // namespace kestrodb::kestroql
