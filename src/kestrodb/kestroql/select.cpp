// The SELECT statement's clauses: column names and text of fields,
// dimensions, sort fields and the INTO target, the statement's canonical
// text, its privileges and its GROUP BY time interval.

#include <charconv>

#include <fmt/format.h>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/names.h"
#include "kestrodb/kestroql/quote.h"
#include "kestrodb/kestroql/walk.h"

namespace kestrodb::kestroql {
namespace {

template <class List>
std::string join(const List& list) {
  std::string out;
  bool first = true;
  for (const auto& m : list) {
    if (!first) out += ", ";
    first = false;
    if (m) out += m->String();
  }
  return out;
}

// A float64 in its shortest form that reads back to the same value: plain
// for decimal exponents -4 to 5, else with an exponent of at least two
// digits (1e+06, 1.5e-05).
std::string formatFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  const std::size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // nan, inf
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp > 5) return sci;
  auto [pend, pec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, pend);
}

class binaryExprNameVisitor final : public Visitor {
 public:
  Visitor* Visit(Node* node) override {
    if (auto* r = As<VarRef>(node)) {
      names.push_back(r->Val);
    } else if (auto* c = As<Call>(node)) {
      names.push_back(c->Name);
      return nullptr;
    }
    return this;
  }
  std::vector<std::string> names;
};

}  // namespace

std::string BinaryExprName(BinaryExpr* expr) {
  binaryExprNameVisitor v;
  Walk(&v, expr);
  std::string out;
  for (std::size_t i = 0; i < v.names.size(); ++i) {
    if (i > 0) out.push_back('_');
    out += v.names[i];
  }
  return out;
}

std::string Field::Name() const {
  if (!Alias.empty()) return Alias;
  kestroql::Expr* e = Expr.get();
  while (auto* p = As<ParenExpr>(e)) e = p->Expr.get();
  if (auto* b = As<BinaryExpr>(e)) return BinaryExprName(b);
  if (auto* r = As<VarRef>(e)) return r->Val;
  if (auto* c = As<Call>(e)) return c->Name;
  return "";
}

std::string Field::String() const {
  std::string out = Expr ? Expr->String() : std::string();
  if (Alias.empty()) return out;
  return out + " AS " + QuoteIdent({Alias});
}

std::string Fields::String() const { return join(*this); }

std::vector<std::string> Fields::AliasNames() const {
  std::vector<std::string> out;
  for (const auto& f : *this) out.push_back(f->Name());
  return out;
}

std::vector<std::string> Fields::Names() const {
  std::vector<std::string> out;
  for (const auto& f : *this) {
    Expr* e = f->Expr.get();
    if (As<BinaryExpr>(e) || As<ParenExpr>(e)) {
      for (std::string& n : walkNames(e)) out.push_back(std::move(n));
    } else if (auto* r = As<VarRef>(e)) {
      out.push_back(r->Val);
    } else if (auto* c = As<Call>(e)) {
      out.push_back(c->Name);
    }
  }
  return out;
}

std::string Dimension::String() const { return Expr ? Expr->String() : std::string(); }

std::string Dimensions::String() const { return join(*this); }

std::string SortField::String() const {
  std::string out;
  if (!Name.empty()) out = Name + " ";
  out += Ascending ? "ASC" : "DESC";
  return out;
}

std::string SortFields::String() const { return join(*this); }

std::string Target::String() const {
  std::string out = "INTO ";
  if (Measurement) {
    out += Measurement->String();
    if (Measurement->Name.empty()) out += ":MEASUREMENT";
  }
  return out;
}

std::string SelectStatement::String() const {
  std::string out = "SELECT " + Fields->String();
  if (Target) out += " " + Target->String();
  if (Sources && !Sources->empty()) out += " FROM " + Sources->String();
  if (Condition) out += " WHERE " + Condition->String();
  if (Dimensions && !Dimensions->empty()) out += " GROUP BY " + Dimensions->String();
  switch (Fill) {
    case FillNone:
      out += " fill(none)";
      break;
    case FillNumber:
      if (auto* d = std::get_if<double>(&FillValue)) {
        out += " fill(" + formatFloat(*d) + ")";
      } else if (auto* i = std::get_if<std::int64_t>(&FillValue)) {
        out += fmt::format(" fill({})", *i);
      } else {
        out += " fill(<nil>)";
      }
      break;
    case FillPrevious:
      out += " fill(previous)";
      break;
    default:
      break;
  }
  if (SortFields && !SortFields->empty()) out += " ORDER BY " + SortFields->String();
  if (Limit > 0) out += fmt::format(" LIMIT {}", Limit);
  if (Offset > 0) out += fmt::format(" OFFSET {}", Offset);
  if (SLimit > 0) out += fmt::format(" SLIMIT {}", SLimit);
  if (SOffset > 0) out += fmt::format(" SOFFSET {}", SOffset);
  return out;
}

base::Result<ExecutionPrivileges> SelectStatement::RequiredPrivileges() const {
  ExecutionPrivileges out;
  for (const SourcePtr& s : *Sources) {
    auto* m = As<Measurement>(s);
    if (m == nullptr) {
      return base::Fail(fmt::format("invalid measurement: {}", s ? s->String() : std::string()));
    }
    out.push_back({false, m->Database, PrivilegeRead});
  }
  if (Target) {
    out.push_back({false, Target->Measurement ? Target->Measurement->Database : std::string(),
                   PrivilegeWrite});
  }
  return out;
}

base::Result<std::int64_t> SelectStatement::GroupByInterval() {
  if (groupByInterval != 0) return groupByInterval;
  for (const auto& d : *Dimensions) {
    auto* call = As<Call>(d->Expr);
    if (call == nullptr || call->Name != "time") continue;
    if (call->Args.size() != 1 && call->Args.size() != 2) {
      return base::Fail("time dimension expected 1 or 2 arguments");
    }
    auto* lit = As<DurationLiteral>(call->Args[0]);
    if (lit == nullptr) return base::Fail("time dimension must have duration argument");
    groupByInterval = lit->Val;
    return lit->Val;
  }
  return std::int64_t{0};
}

}  // namespace kestrodb::kestroql
