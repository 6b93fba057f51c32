// Selection of measurements and tag keys by a condition on "_name",
// "_tagKey" and tag values.
#include <re2/re2.h>

#include <mutex>

#include <fmt/format.h>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/token.h"
#include "kestrodb/tsdb/database_index.h"

namespace kestrodb::tsdb {

using kestroql::As;
using kestroql::ExprPtr;
using kestroql::Token;

namespace {

// Selection knows only these four operators; the callers turn others, as in value > 5, into an
// error before they build a filter.
bool isTagComparison(Token op) {
  return op == kestroql::EQUALS || op == kestroql::NOTEQUALS || op == kestroql::MATCHES ||
         op == kestroql::NOTMATCHES;
}

std::string opText(Token op) { return std::string(kestroql::String(op)); }

// The tag filter of a comparison "<ref> <op> <value>": the reference as its
// key, a regular expression for =~ and !~, a string for = and !=.
base::Result<TagFilter> tagFilterOf(const kestroql::BinaryExpr& n) {
  const auto* ref = As<kestroql::VarRef>(n.LHS);
  // The sides are not swapped: 'a' = host is refused although host = 'a' is accepted.
  if (ref == nullptr) return base::Fail(fmt::format("left side of '{}' must be a tag key", opText(n.Op)));
  TagFilter f;
  f.Op = n.Op;
  f.Key = ref->Val;
  // The operator decides which operand is valid, and nothing is converted: host = /a/ and host =~
  // 'a' both fail. A finished filter therefore has either Regex or Value set, and Op tells which
  // one to read.
  if (n.Op == kestroql::MATCHES || n.Op == kestroql::NOTMATCHES) {
    const auto* re = As<kestroql::RegexLiteral>(n.RHS);
    if (re == nullptr) {
      return base::Fail(fmt::format("right side of '{}' must be a regular expression", opText(n.Op)));
    }
    f.Regex = re->Val;
  } else {
    const auto* s = As<kestroql::StringLiteral>(n.RHS);
    if (s == nullptr) return base::Fail(fmt::format("right side of '{}' must be a tag value string", opText(n.Op)));
    f.Value = s->Val;
  }
  return f;
}

// Whether `text` passes the filter's comparison.
bool passes(const TagFilter& f, std::string_view text) {
  switch (f.Op) {
    case kestroql::EQUALS: return text == f.Value;
    case kestroql::NOTEQUALS: return text != f.Value;
    case kestroql::MATCHES: return regexMatches(f.Regex, text);
    case kestroql::NOTMATCHES: return !regexMatches(f.Regex, text);
    default: return false;
  }
}

// The two sides of an AND or OR: the right side is evaluated only when the
// left one succeeded; when both constrain, their union (OR) or
// intersection (AND); when one does, that one; else no constraint.
Measurements merged(Token op, const Measurements& a, const Measurements& b) {
  return op == kestroql::OR ? a.union_(b) : a.intersect(b);
}
stringSet merged(Token op, const stringSet& a, const stringSet& b) {
  return op == kestroql::OR ? a.union_(b) : a.intersect(b);
}
template <class Selection, class Right>
base::Result<Selection> combine(Token op, base::Result<Selection> lhs, Right evalRight) {
  // The left side arrives evaluated, while the right side is a callable that runs only past this
  // point. When both sides are wrong, the left one's error is reported.
  if (!lhs) return lhs;
  base::Result<Selection> rhs = evalRight();
  if (!rhs) return rhs;
  if (lhs->Constrained && rhs->Constrained) {
    Selection out;
    // Picks the member by what the type has: Items for measurements, Keys for tag keys. The branch
    // not taken is discarded at compile time, so it need not fit the type.
    if constexpr (requires { out.Items; }) {
      out.Items = merged(op, lhs->Items, rhs->Items);
    } else {
      out.Keys = merged(op, lhs->Keys, rhs->Keys);
    }
    // Stays true even when the intersection is empty: "nothing matches" is a different answer from
    // "no constraint".
    out.Constrained = true;
    return out;
  }
  // A side without a constraint is ignored for OR as well as AND: _series = 'x' OR host = 'a'
  // selects just what host = 'a' does.
  if (lhs->Constrained) return lhs;
  if (rhs->Constrained) return rhs;
  return Selection{};
}

}  // namespace

base::Result<MeasurementSelection> DatabaseIndex::MeasurementsByExpr(const ExprPtr& condition) const {
  // Taken once for the whole condition. measurementsByExpr calls itself for parentheses, AND and
  // OR, and must not lock again, since a thread may not relock a std::shared_mutex it already
  // holds.
  std::shared_lock lock(mu_);
  return measurementsByExpr(condition);
}

base::Result<MeasurementSelection> DatabaseIndex::measurementsByExpr(const ExprPtr& expr) const {
  // No condition means no constraint here, whereas TagKeysByExpr answers a null condition with an
  // error.
  if (expr == nullptr) return MeasurementSelection{};
  if (const auto* paren = As<kestroql::ParenExpr>(expr)) return measurementsByExpr(paren->Expr);
  const auto* n = As<kestroql::BinaryExpr>(expr);
  if (n == nullptr) return base::Fail(debugExpr(expr.get()));

  if (n->Op == kestroql::AND || n->Op == kestroql::OR) {
    return combine(n->Op, measurementsByExpr(n->LHS), [&] { return measurementsByExpr(n->RHS); });
  }
  if (!isTagComparison(n->Op)) return base::Fail("invalid tag comparison operator");

  auto f = tagFilterOf(*n);
  if (!f) return base::Fail(f.error());
  // Names are compared directly, without looking at tags, so _name != 'cpu' also selects
  // measurements that have no tags at all.
  if (f->Key == "_name") return MeasurementSelection{measurementsByNameFilter(*f), true};
  // Other system names, such as _series or _tagKey, say nothing about which measurements to
  // select; the flag stays false and combine ignores this side.
  if (kestroql::IsSystemName(f->Key)) return MeasurementSelection{};
  return MeasurementSelection{measurementsByTagFilters({*f}), true};
}

tsdb::Measurements DatabaseIndex::measurementsByNameFilter(const TagFilter& f) const {
  tsdb::Measurements out;
  for (const auto& [name, m] : measurements_) {
    if (passes(f, name)) out.push_back(m);
  }
  out.Sort();
  return out;
}

tsdb::Measurements DatabaseIndex::measurementsByTagFilters(const std::vector<TagFilter>& filters) const {
  tsdb::Measurements out;
  if (filters.empty()) {
    for (const auto& [name, m] : measurements_) out.push_back(m);
    return out;
  }
  for (const auto& [name, m] : measurements_) {
    // The filters are alternatives: the first one that matches adds the measurement, and the break
    // keeps it from being added again.
    for (const TagFilter& f : filters) {
      bool tagMatch = false;
      {
        // tagValuesOf expects this lock, and the table it points to may be read only while the
        // lock is held. Taking it under the index lock follows the permitted order.
        std::shared_lock mlock(m->mu_);
        const StringMap<SeriesIDs>* values = m->tagValuesOf(f.Key);
        // A measurement without the tag key is never selected by the filter,
        // not even by != or !~.
        if (values == nullptr) continue;
        if (f.Op == kestroql::EQUALS || f.Op == kestroql::NOTEQUALS) {
          tagMatch = values->find(f.Value) != values->end();
        } else {
          for (const auto& [v, ids] : *values) {
            if (regexMatches(f.Regex, v)) {
              tagMatch = true;
              break;
            }
          }
        }
      }
      const bool positive = f.Op == kestroql::EQUALS || f.Op == kestroql::MATCHES;
      // A negated filter selects measurements in which no series has the value. For host != 'b', a
      // measurement with hosts a and b has tagMatch true and positive false, so it is left out;
      // one with only host a has false for both and is selected.
      if (tagMatch == positive) {
        out.push_back(m);
        break;
      }
    }
  }
  out.Sort();
  return out;
}

tsdb::Measurements DatabaseIndex::MeasurementsByRegex(const re2::RE2& re) const {
  std::shared_lock lock(mu_);
  tsdb::Measurements out;
  for (const auto& [name, m] : measurements_) {
    // PartialMatch finds the pattern anywhere in the name, so a pattern meant for the start needs
    // its own anchor, as in ^c.
    if (re2::RE2::PartialMatch(name, re)) out.push_back(m);
  }
  return out;
}

base::Result<TagKeySelection> Measurement::TagKeysByExpr(const ExprPtr& expr) const {
  if (const auto* paren = As<kestroql::ParenExpr>(expr)) return TagKeysByExpr(paren->Expr);
  const auto* n = As<kestroql::BinaryExpr>(expr);
  if (n == nullptr) return base::Fail(debugExpr(expr.get()));

  if (n->Op == kestroql::AND || n->Op == kestroql::OR) {
    return combine(n->Op, TagKeysByExpr(n->LHS), [&] { return TagKeysByExpr(n->RHS); });
  }
  if (!isTagComparison(n->Op)) return base::Fail("invalid operator");

  const auto* ref = As<kestroql::VarRef>(n->LHS);
  if (ref == nullptr) return base::Fail(fmt::format("left side of '{}' must be a tag key", opText(n->Op)));
  // Decided before the filter is built, so the right side of other names is not checked: host =
  // /a/ gives no constraint here, while MeasurementsByExpr refuses it.
  if (ref->Val != "_tagKey") return TagKeySelection{};
  auto f = tagFilterOf(*n);
  if (!f) return base::Fail(f.error());
  return TagKeySelection{tagKeysByFilter(*f), true};
}

stringSet Measurement::tagKeysByFilter(const TagFilter& f) const {
  stringSet out;
  // TagKeys returns a copy and has released the lock by the time the loop runs, so the keys can be
  // moved out without touching the index.
  for (std::string& key : TagKeys()) {
    if (passes(f, key)) out.add(std::move(key));
  }
  return out;
}

}  // namespace kestrodb::tsdb
