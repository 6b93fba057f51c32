// The canonical text of expressions and literals, and the small operations
// of single expression kinds.

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/duration.h"
#include "kestrodb/kestroql/quote.h"

namespace kestrodb::kestroql {
namespace {

std::string text(const Expr* e) { return e ? e->String() : std::string(); }

}  // namespace

std::string BinaryExpr::String() const {
  std::string out = text(LHS.get());
  out.push_back(' ');
  out += kestroql::String(Op);
  out.push_back(' ');
  out += text(RHS.get());
  return out;
}

std::string Call::String() const {
  // distinct is a keyword that the parser reads as a call name when "("
  // follows; every other name that would not read back bare is quoted.
  std::string out = Name == "distinct" ? Name : QuoteIdent({Name});
  out.push_back('(');
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) out += ", ";
    out += text(Args[i].get());
  }
  out.push_back(')');
  return out;
}

std::string Distinct::String() const { return "DISTINCT " + QuoteIdent({Val}); }

std::string ParenExpr::String() const { return "(" + text(Expr.get()) + ")"; }

std::string VarRef::String() const {
  std::string out = QuoteIdent({Val});
  if (Type != TypeUnknown) {
    out += "::";
    out += kestroql::String(Type);
  }
  return out;
}

std::string Wildcard::String() const {
  switch (Type) {
    case FIELD:
      return "*::field";
    case TAG:
      return "*::tag";
    default:
      return "*";
  }
}

std::string BooleanLiteral::String() const { return Val ? "true" : "false"; }

std::string DurationLiteral::String() const { return FormatDuration(Val); }

std::string IntegerLiteral::String() const { return fmt::format("{}", Val); }

std::string NumberLiteral::String() const {
  if (std::isnan(Val)) return "NaN";
  if (std::isinf(Val)) return Val > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.3f}", Val);
}

std::string StringLiteral::String() const { return QuoteString(Val); }

std::string TimeLiteral::String() const {
  base::Timestamp utc = Val;
  utc.offset_seconds = 0;
  const base::CivilTime c = utc.Local();
  std::string out = fmt::format("'{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z'";
  return out;
}

std::string RegexLiteral::String() const {
  if (!Val) return "";
  std::string out = "/";
  for (char c : Val->pattern()) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('/');
  return out;
}

std::string ListLiteral::String() const {
  std::string out = "(";
  for (std::size_t i = 0; i < Vals.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteIdent({Vals[i]});
  }
  out.push_back(')');
  return out;
}

std::string nilLiteral::String() const { return "nil"; }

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
  auto addOnce = [&out](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  std::size_t first = 0;
  if (Name == "top" || Name == "bottom") {
    out.push_back(Name);
    first = 1;
  } else if (Name != "min" && Name != "max" && Name != "first" && Name != "last" && Name != "sum" &&
             Name != "mean") {
    return out;
  }
  for (std::size_t i = first; i < Args.size(); ++i) {
    if (auto* r = As<VarRef>(Args[i])) addOnce(r->Val);
  }
  return out;
}

std::shared_ptr<Call> Distinct::NewCall() const {
  return std::make_shared<kestroql::Call>("distinct", std::vector<ExprPtr>{std::make_shared<VarRef>(Val)});
}

}  // namespace kestrodb::kestroql
