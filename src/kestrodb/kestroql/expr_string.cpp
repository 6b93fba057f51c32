// The canonical text of expressions and literals, and the small operations
// of single expression kinds.

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "kestrodb/kestroql/append_int.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/duration.h"
#include "kestrodb/kestroql/quote.h"

namespace kestrodb::kestroql {
namespace {

// A null child writes nothing, so a half-built BinaryExpr still renders its operator and both
// spaces instead of dereferencing null.
void append(std::string& out, const Expr* e) {
  if (e) e->AppendString(out);
}

}  // namespace

// The String() methods below share this wrapper, and AppendString does the real work. Nested nodes
// write into the same buffer, so rendering a deep tree does not build and copy one string per
// level.
std::string AppendedString(const Node& node) {
  std::string out;
  node.AppendString(out);
  return out;
}

std::string BinaryExpr::String() const { return AppendedString(*this); }

// No parentheses are added for precedence; they appear only where the tree holds a ParenExpr. Code
// that builds a tree by hand must insert that node itself if the text has to keep the grouping
// when parsed again.
void BinaryExpr::AppendString(std::string& out) const {
  append(out, LHS.get());
  out.push_back(' ');
  out += kestroql::String(Op);
  out.push_back(' ');
  append(out, RHS.get());
}

std::string Call::String() const { return AppendedString(*this); }

void Call::AppendString(std::string& out) const {
  // distinct is a keyword that the parser reads as a call name when "("
  // follows; every other name that would not read back bare is quoted.
  if (Name == "distinct") {
    out += Name;
  } else {
    AppendQuotedIdent(out, Name);
  }
  out.push_back('(');
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) out += ", ";
    append(out, Args[i].get());
  }
  out.push_back(')');
}

std::string Distinct::String() const { return AppendedString(*this); }

void Distinct::AppendString(std::string& out) const {
  out += "DISTINCT ";
  AppendQuotedIdent(out, Val);
}

std::string ParenExpr::String() const { return AppendedString(*this); }

void ParenExpr::AppendString(std::string& out) const {
  out.push_back('(');
  append(out, Expr.get());
  out.push_back(')');
}

std::string VarRef::String() const { return AppendedString(*this); }

void VarRef::AppendString(std::string& out) const {
  AppendQuotedIdent(out, Val);
  // The suffix stays outside the quoting of the name, and an unknown type leaves the bare name.
  if (Type != TypeUnknown) {
    out += "::";
    out += kestroql::String(Type);
  }
}

std::string Wildcard::String() const { return AppendedString(*this); }

void Wildcard::AppendString(std::string& out) const {
  switch (Type) {
    case FIELD:
      out += "*::field";
      break;
    case TAG:
      out += "*::tag";
      break;
    default:
      out.push_back('*');
      break;
  }
}

std::string BooleanLiteral::String() const { return AppendedString(*this); }

void BooleanLiteral::AppendString(std::string& out) const { out += Val ? "true" : "false"; }

std::string DurationLiteral::String() const { return AppendedString(*this); }

void DurationLiteral::AppendString(std::string& out) const { AppendDuration(out, Val); }

std::string IntegerLiteral::String() const { return AppendedString(*this); }

void IntegerLiteral::AppendString(std::string& out) const { AppendInt(out, Val); }

std::string NumberLiteral::String() const { return AppendedString(*this); }

void NumberLiteral::AppendString(std::string& out) const {
  // NaN and the infinities are written by name before the numeric format is reached. Finite values
  // get exactly three decimals, so -2.25 becomes "-2.250" and 0.0004 becomes "0.000"; the text is
  // not an exact copy of the double.
  if (std::isnan(Val)) {
    out += "NaN";
  } else if (std::isinf(Val)) {
    out += Val > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{:.3f}", Val);
  }
}

std::string StringLiteral::String() const { return AppendedString(*this); }

void StringLiteral::AppendString(std::string& out) const { AppendQuotedString(out, Val); }

std::string TimeLiteral::String() const { return AppendedString(*this); }

void TimeLiteral::AppendString(std::string& out) const {
  base::Timestamp utc = Val;
  // Clearing the offset on a copy changes only how the instant is shown, not the instant, which is
  // what makes the closing Z correct.
  utc.offset_seconds = 0;
  const base::CivilTime c = utc.Local();
  fmt::format_to(std::back_inserter(out), "'{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                 c.minute, c.second);
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5'000'000
    // ns becomes "005000000" and then "005". The trimming loop must stop at a nonzero digit, which
    // the test above guarantees.
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out += "Z'";
}

std::string RegexLiteral::String() const { return AppendedString(*this); }

void RegexLiteral::AppendString(std::string& out) const {
  if (!Val) return;
  out.push_back('/');
  for (char c : Val->pattern()) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('/');
}

std::string ListLiteral::String() const { return AppendedString(*this); }

void ListLiteral::AppendString(std::string& out) const {
  out.push_back('(');
  for (std::size_t i = 0; i < Vals.size(); ++i) {
    if (i > 0) out += ", ";
    AppendQuotedIdent(out, Vals[i]);
  }
  out.push_back(')');
}

std::string nilLiteral::String() const { return AppendedString(*this); }

void nilLiteral::AppendString(std::string& out) const { out += "nil"; }

// Takes positions rather than elements, so a caller can sort an index list. Names decide first,
// then the numeric order of the types; equal entries are not less either way, as sorting requires.
// Both entries must be non-null.
bool VarRefs::Less(std::size_t i, std::size_t j) const {
  const VarRef& a = *(*this)[i];
  const VarRef& b = *(*this)[j];
  if (a.Val != b.Val) return a.Val < b.Val;
  return a.Type < b.Type;
}

std::vector<std::string> VarRefs::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const VarRef* r : *this) out.push_back(r->Val);
  return out;
}

std::vector<std::string> Call::Fields() const {
  std::vector<std::string> out;
  // The linear search keeps names in order of first appearance, which a set would lose.
  auto addOnce = [&out](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  std::size_t first = 0;
  // The call's own name stands in for its first argument, which is skipped. For top(value, host,
  // value, 3) the list starts as "top", then gains "host" and "value"; this "value" comes from the
  // third argument, and the literal 3 adds nothing.
  if (Name == "top" || Name == "bottom") {
    out.push_back(Name);
    first = 1;
  } else if (Name != "min" && Name != "max" && Name != "first" && Name != "last" && Name != "sum" &&
             Name != "mean") {
    return out;
  }
  for (std::size_t i = first; i < Args.size(); ++i) {
    // Only arguments that are themselves references count; names inside a nested call or an
    // operator are not collected.
    if (auto* r = As<VarRef>(Args[i])) addOnce(r->Val);
  }
  return out;
}

std::shared_ptr<Call> Distinct::NewCall() const {
  return std::make_shared<kestroql::Call>("distinct", std::vector<ExprPtr>{std::make_shared<VarRef>(Val)});
}

}  // namespace kestrodb::kestroql
