// The SELECT statement's clauses: column names and text of fields,
// dimensions, sort fields and the INTO target, the statement's canonical
// text, its privileges and its GROUP BY time interval.

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "kestrodb/kestroql/append_int.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/names.h"
#include "kestrodb/kestroql/quote.h"
#include "kestrodb/kestroql/walk.h"

namespace kestrodb::kestroql {
namespace {

// Turns a SELECT tree back into canonical text, derives column names from field expressions, and
// answers questions about the statement such as its privileges, wildcards and time interval.
// Rendering is one pass over a shared string: SelectStatement appends its clauses, and the lists
// and expressions below it append to the same buffer. Column names start in Field::Name, which the
// alias list, the sort comparison and the time-column check reuse. Several queries and Clone
// dereference the field, dimension, sort and source lists without a null check, so a statement
// needs them set first. GroupByInterval is the one member here that changes the statement: it
// caches its result in groupByInterval, which Clone carries over.
template <class List>
void appendJoined(std::string& out, const List& list) {
  bool first = true;
  for (const auto& m : list) {
    if (!first) out += ", ";
    first = false;
    // A null element adds no text, but its separator has already been written.
    if (m) m->AppendString(out);
  }
}

// A fill number in its shortest form that reads back to the same value,
// always in plain decimal notation ("1" for 1.0, "0.5", "1000000",
// "0.000015"): the scanner reads no exponents. An integral value beyond
// the int64 range keeps a ".0" so that it reads back as a number.
void appendFloat(std::string& out, double v) {
  // The fixed form of a double stays under 350 characters even for the smallest subnormals, so 512
  // leaves room.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) {
    out.push_back('0');
    return;
  }
  const std::string_view text(buf, end - buf);
  out += text;
  // 1e19 prints as 20 digits without a point and becomes "10000000000000000000.0", while 1e18
  // stays bare. The limit lies just under 2^63, and isfinite keeps the suffix off "inf" and "nan",
  // which have no point either.
  if (std::isfinite(v) && text.find('.') == std::string_view::npos && std::fabs(v) >= 9.2e18) out += ".0";
}

// Collects the names that make up a binary expression's column name, in the order the walk meets
// them. A call gives its own name and hides its arguments, so mean(x) adds "mean" but not "x".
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

// Joins the collected names with underscores, so a + b becomes "a_b". Literals and operators leave
// no trace, which means a + 1 and a * 2 are both named "a".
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

// An alias wins outright. Otherwise surrounding parentheses are peeled off first, so (max(value))
// is named "max" just like max(value). Expressions with no name of their own, such as a bare
// literal, give an empty string.
std::string Field::Name() const {
  if (!Alias.empty()) return Alias;
  kestroql::Expr* e = Expr.get();
  while (auto* p = As<ParenExpr>(e)) e = p->Expr.get();
  if (auto* b = As<BinaryExpr>(e)) return BinaryExprName(b);
  if (auto* r = As<VarRef>(e)) return r->Val;
  if (auto* c = As<Call>(e)) return c->Name;
  return "";
}

std::string Field::String() const { return AppendedString(*this); }

void Field::AppendString(std::string& out) const {
  if (Expr) Expr->AppendString(out);
  if (Alias.empty()) return;
  out += " AS ";
  AppendQuotedIdent(out, Alias);
}

std::string Fields::String() const { return AppendedString(*this); }

void Fields::AppendString(std::string& out) const { appendJoined(out, *this); }

// Gives one entry per field, in field order, so positions match the list even where a name is
// empty or repeated.
std::vector<std::string> Fields::AliasNames() const {
  std::vector<std::string> out;
  for (const auto& f : *this) out.push_back(f->Name());
  return out;
}

// Unlike AliasNames, this ignores aliases and reports the names the expressions refer to. A binary
// or parenthesized expression can add several, and a bare wildcard or literal adds none, so the
// result need not line up with the fields by position.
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

// Compares column names byte by byte, so upper case sorts before lower case. Both indexes must be
// in range; they are not checked.
bool Fields::Less(std::size_t i, std::size_t j) const { return (*this)[i]->Name() < (*this)[j]->Name(); }

std::string Dimension::String() const { return AppendedString(*this); }

void Dimension::AppendString(std::string& out) const {
  if (Expr) Expr->AppendString(out);
}

std::string Dimensions::String() const { return AppendedString(*this); }

void Dimensions::AppendString(std::string& out) const { appendJoined(out, *this); }

// Splits the dimensions into tag names and a time interval in nanoseconds: GROUP BY host, time(1m)
// gives 60000000000 and {"host"}. The call's name is not looked at, and a later call overwrites
// the interval of an earlier one.
std::pair<std::int64_t, std::vector<std::string>> Dimensions::Normalize() const {
  std::int64_t interval = 0;
  std::vector<std::string> tags;
  for (const auto& d : *this) {
    if (auto* r = As<VarRef>(d->Expr)) {
      tags.push_back(r->Val);
    } else if (auto* c = As<Call>(d->Expr)) {
      // A call without a duration first argument does not group by time.
      auto* lit = c->Args.empty() ? nullptr : As<DurationLiteral>(c->Args[0]);
      interval = lit ? lit->Val : 0;
    }
  }
  return {interval, std::move(tags)};
}

std::string SortField::String() const { return AppendedString(*this); }

// The direction is written even when the query left it out, so ORDER BY time comes back with ASC.
// A field without a name is the bare ORDER BY ASC or DESC form.
void SortField::AppendString(std::string& out) const {
  if (!Name.empty()) {
    AppendQuotedIdent(out, Name);
    out.push_back(' ');
  }
  out += Ascending ? "ASC" : "DESC";
}

std::string SortFields::String() const { return AppendedString(*this); }

void SortFields::AppendString(std::string& out) const { appendJoined(out, *this); }

std::string Target::String() const { return AppendedString(*this); }

void Target::AppendString(std::string& out) const {
  out += "INTO ";
  if (Measurement) {
    Measurement->AppendString(out);
    // The parser records a :MEASUREMENT target as an empty name, so the suffix has to be restored
    // here for the text to parse back to the same target.
    if (Measurement->Name.empty()) out += ":MEASUREMENT";
  }
}

std::string SelectStatement::String() const {
  std::string out;
  // Starting with room for 256 characters saves regrowing the buffer for short statements; longer
  // ones still grow as needed.
  out.reserve(256);
  AppendString(out);
  return out;
}

// The clauses must come out in the order parseSelectStatement reads them, since the parser takes
// them in that one sequence. Empty or absent clauses are left out entirely.
void SelectStatement::AppendString(std::string& out) const {
  out += "SELECT ";
  Fields->AppendString(out);
  if (Target) {
    out.push_back(' ');
    Target->AppendString(out);
  }
  if (Sources && !Sources->empty()) {
    out += " FROM ";
    Sources->AppendString(out);
  }
  if (Condition) {
    out += " WHERE ";
    Condition->AppendString(out);
  }
  if (Dimensions && !Dimensions->empty()) {
    out += " GROUP BY ";
    Dimensions->AppendString(out);
  }
  // FillNull falls to the default and writes nothing, because a missing fill clause parses to the
  // same option.
  switch (Fill) {
    case FillNone:
      out += " fill(none)";
      break;
    case FillNumber:
      out += " fill(";
      // The two number types are kept apart: a double goes through appendFloat and an int64 is
      // written exactly, without passing through floating point.
      if (auto* d = std::get_if<double>(&FillValue)) {
        appendFloat(out, *d);
      } else if (auto* i = std::get_if<std::int64_t>(&FillValue)) {
        AppendInt(out, *i);
      } else {
        out += "<nil>";
      }
      out.push_back(')');
      break;
    case FillPrevious:
      out += " fill(previous)";
      break;
    default:
      break;
  }
  if (SortFields && !SortFields->empty()) {
    out += " ORDER BY ";
    SortFields->AppendString(out);
  }
  struct Count {
    const char* word;
    std::int64_t n;
  };
  for (Count c : {Count{" LIMIT ", Limit}, Count{" OFFSET ", Offset}, Count{" SLIMIT ", SLimit},
                  Count{" SOFFSET ", SOffset}}) {
    // Zero stands for an absent clause, so LIMIT 0 and no LIMIT give the same text.
    if (c.n <= 0) continue;
    out += c.word;
    AppendInt(out, c.n);
  }
}

// Asks for read on each source's database, in source order, then write on the target's. Duplicates
// are not merged: SELECT a INTO db.rp.m FROM x, y gives two reads with an empty database name and
// one write on "db". A source that is not a measurement fails the whole call, with no partial
// list.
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

SourcePtr cloneSource(const Source* source) {
  const auto* m = As<Measurement>(source);
  if (m == nullptr) return nullptr;
  auto out = std::make_shared<Measurement>();
  out->Database = m->Database;
  out->RetentionPolicy = m->RetentionPolicy;
  out->Name = m->Name;
  out->Regex = CloneRegexLiteral(m->Regex.get());  // a new node; the compiled pattern is shared
  return out;
}

// Keeps the length and order of the list; a source that cloneSource cannot copy leaves a null
// entry in its place.
std::shared_ptr<Sources> cloneSources(const Sources& sources) {
  auto out = std::make_shared<kestroql::Sources>();
  out->reserve(sources.size());
  for (const SourcePtr& s : sources) out->push_back(cloneSource(s.get()));
  return out;
}

// Builds new nodes for the fields, dimensions, sort fields, sources and condition, so editing the
// copy's expressions leaves this statement alone. The lists of a default-constructed statement
// already exist, which is why elements can be pushed straight into them.
std::shared_ptr<SelectStatement> SelectStatement::Clone() const {
  auto out = std::make_shared<SelectStatement>();
  out->Limit = Limit;
  out->Offset = Offset;
  out->SLimit = SLimit;
  out->SOffset = SOffset;
  out->groupByInterval = groupByInterval;
  out->IsRawQuery = IsRawQuery;
  out->Fill = Fill;
  out->FillValue = FillValue;
  out->TimeAlias = TimeAlias;
  out->OmitTime = OmitTime;
  out->Dedupe = Dedupe;
  for (const auto& f : *Fields) out->Fields->push_back(std::make_shared<Field>(CloneExpr(f->Expr), f->Alias));
  for (const auto& d : *Dimensions) out->Dimensions->push_back(std::make_shared<Dimension>(CloneExpr(d->Expr)));
  for (const auto& s : *SortFields) out->SortFields->push_back(std::make_shared<SortField>(s->Name, s->Ascending));
  out->Sources = cloneSources(*Sources);
  out->Condition = CloneExpr(Condition);
  if (Target) {
    out->Target = std::make_shared<kestroql::Target>();
    if (Target->Measurement) {
      const Measurement& m = *Target->Measurement;
      auto copy = std::make_shared<Measurement>();
      copy->Database = m.Database;
      copy->RetentionPolicy = m.RetentionPolicy;
      copy->Name = m.Name;
      copy->Regex = CloneRegexLiteral(m.Regex.get());
      out->Target->Measurement = std::move(copy);
    }
  }
  return out;
}

bool SelectStatement::HasFieldWildcard() const {
  bool found = false;
  // The walk also reaches call arguments, so mean(*) counts. Once set, the flag has to survive the
  // nodes visited afterwards, hence the "found ||".
  WalkFunc(Fields.get(), [&](Node* n) { found = found || As<Wildcard>(n) != nullptr; });
  return found;
}

// Looks at the top level of each dimension only, unlike the field check, which searches nested
// expressions.
bool SelectStatement::HasDimensionWildcard() const {
  for (const auto& d : *Dimensions) {
    if (As<Wildcard>(d->Expr) != nullptr) return true;
  }
  return false;
}

bool SelectStatement::HasWildcard() const { return HasFieldWildcard() || HasDimensionWildcard(); }

bool SelectStatement::HasDerivative() const {
  for (const auto& c : FunctionCalls()) {
    if (c->Name == "derivative" || c->Name == "non_negative_derivative") return true;
  }
  return false;
}

// Tells derivative(value, 1s), which reads a field directly, from derivative(mean(value), 1s),
// which works on another call's result. One direct use among the calls is enough for true.
bool SelectStatement::IsSimpleDerivative() const {
  for (const auto& c : FunctionCalls()) {
    if (c->Name != "derivative" && c->Name != "non_negative_derivative") continue;
    if (!c->Args.empty() && As<VarRef>(c->Args[0]) != nullptr) return true;
  }
  return false;
}

// No ORDER BY means ascending. Just the first sort field is consulted, and parseSortFields accepts
// no more than one.
bool SelectStatement::TimeAscending() const { return SortFields->empty() || (*SortFields)[0]->Ascending; }

std::string SelectStatement::TimeFieldName() const { return TimeAlias.empty() ? "time" : TimeAlias; }

// Goes by column name, so value AS time counts while time AS t does not.
bool SelectStatement::HasTimeFieldSpecified() const {
  for (const auto& f : *Fields) {
    if (f->Name() == "time") return true;
  }
  return false;
}

base::Result<std::int64_t> SelectStatement::GroupByInterval() {
  // Zero doubles as "not computed yet", so a statement without a time dimension is searched again
  // on each call. Once a nonzero interval is cached, later changes to the dimensions are not
  // noticed.
  if (groupByInterval != 0) return groupByInterval;
  for (const auto& d : *Dimensions) {
    auto* call = As<Call>(d->Expr);
    if (call == nullptr || call->Name != "time") continue;
    // The count is checked before the first argument is read. The optional second argument is the
    // offset that GroupByOffset evaluates.
    if (call->Args.size() != 1 && call->Args.size() != 2) {
      return base::Fail("time dimension expected 1 or 2 arguments");
    }
    auto* lit = As<DurationLiteral>(call->Args[0]);
    if (lit == nullptr) return base::Fail("time dimension must have duration argument");
    // Durations are in nanoseconds, so time(1m) stores 60000000000. The search ends at the first
    // time call.
    groupByInterval = lit->Val;
    return lit->Val;
  }
  return std::int64_t{0};
}

}  // namespace kestrodb::kestroql
