// Measurement: selection of series by a WHERE condition (filters, the walk
// over the condition and the rule for one comparison).
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "kestrodb/kestroql/walk.h"
#include "kestrodb/tsdb/measurement.h"

namespace kestrodb::tsdb {

using kestroql::As;
using kestroql::BinaryExpr;
using kestroql::ExprPtr;
using kestroql::Token;

namespace {

ExprPtr trueLiteral() { return std::make_shared<kestroql::BooleanLiteral>(true); }

// Whether the time column is meant, in any letter case (as OnlyTimeExpr
// reads it).
bool isTimeName(std::string_view name) { return base::EqualFoldAscii(name, "time"); }

// The union of many sorted lists in one pass: gathered, sorted and
// deduplicated once, instead of one merge per list over the growing result
// (which costs the whole result again for every tag value).
SeriesIDs unionAll(const std::vector<const SeriesIDs*>& lists) {
  if (lists.empty()) return {};
  if (lists.size() == 1) return *lists.front();
  std::size_t n = 0;
  for (const SeriesIDs* l : lists) n += l->size();
  SeriesIDs out;
  out.reserve(n);
  for (const SeriesIDs* l : lists) out.insert(out.end(), l->begin(), l->end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The union of the lists of the tag values `pick` accepts.
template <class Pick>
SeriesIDs unionOf(const StringMap<SeriesIDs>& values, Pick pick) {
  std::vector<const SeriesIDs*> lists;
  for (const auto& [v, list] : values) {
    if (pick(v)) lists.push_back(&list);
  }
  return unionAll(lists);
}

}  // namespace

ExprPtr Measurement::Selection::filterOf(std::uint64_t id) const {
  if (!isUniform) return filters.Get(id);
  return std::binary_search(ids.begin(), ids.end(), id) ? uniform : nullptr;
}

base::Result<FilterExprs> Measurement::filters(const ExprPtr& condition) const {
  FilterExprs out;
  if (condition == nullptr || kestroql::OnlyTimeExpr(condition.get())) {
    out.reserve(seriesIDs_.size());
    for (std::uint64_t id : seriesIDs_) out.emplace(id, nullptr);
    return out;
  }
  auto sel = walkWhereForSeriesIds(condition);
  if (!sel) return base::Fail(sel.error());
  if (sel->isUniform) {
    // Every selected series has the one filter; true means no test.
    ExprPtr f = isBoolLiteral(sel->uniform.get(), true) ? nullptr : sel->uniform;
    out.reserve(sel->ids.size());
    for (std::uint64_t id : sel->ids) out.emplace(id, f);
    return out;
  }
  out = std::move(sel->filters);
  for (std::uint64_t id : sel->ids) {
    auto [it, added] = out.try_emplace(id, nullptr);
    if (!added && isBoolLiteral(it->second.get(), true)) it->second = nullptr;
  }
  return out;
}

base::Result<SeriesIDs> Measurement::SeriesIDsAllOrByExpr(const ExprPtr& condition) const {
  std::shared_lock lock(mu_);
  return seriesIDsAllOrByExpr(condition);
}

base::Result<SeriesIDs> Measurement::seriesIDsAllOrByExpr(const ExprPtr& condition) const {
  if (condition == nullptr) return seriesIDs_;
  if (seriesByID_.empty()) return SeriesIDs{};
  auto sel = walkWhereForSeriesIds(condition);
  if (!sel) return base::Fail(sel.error());
  return std::move(sel->ids);
}

base::Result<Measurement::Selection> Measurement::walkWhereForSeriesIds(const ExprPtr& expr) const {
  if (const auto* paren = As<kestroql::ParenExpr>(expr)) return walkWhereForSeriesIds(paren->Expr);
  const auto* n = As<BinaryExpr>(expr);
  if (n == nullptr) return Selection{};

  if (n->Op == kestroql::AND || n->Op == kestroql::OR) {
    auto lhs = walkWhereForSeriesIds(n->LHS);
    if (!lhs) return lhs;
    auto rhs = walkWhereForSeriesIds(n->RHS);
    if (!rhs) return rhs;
    SeriesIDs ids = n->Op == kestroql::AND ? lhs->ids.Intersect(rhs->ids) : lhs->ids.Union(rhs->ids);
    auto [kept, filters] = mergeSeriesFilters(
        n->Op, ids, [&](std::uint64_t id) { return lhs->filterOf(id); },
        [&](std::uint64_t id) { return rhs->filterOf(id); });
    Selection out;
    out.ids = std::move(kept);
    out.filters = std::move(filters);
    return out;
  }

  // A comparison, or an arithmetic operator at the top: either way the
  // selected series keep the expression (or what the leaf rule made of it)
  // as their filter. Dropping it for arithmetic would let every selected
  // series match without a test.
  auto leaf = idsForExpr(expr);
  if (!leaf) return base::Fail(leaf.error());
  Selection out;
  out.ids = std::move(leaf->ids);
  out.uniform = std::move(leaf->filter);
  out.isUniform = true;
  return out;
}

bool Measurement::refersToField(const kestroql::VarRef& ref) const {
  if (ref.Type == kestroql::TypeUnknown) return hasField(ref.Val);
  return ref.Type != kestroql::TypeTag;
}

const StringMap<SeriesIDs>* Measurement::tagValuesOf(std::string_view key) const {
  auto it = seriesByTagKeyValue_.find(key);
  return it == seriesByTagKeyValue_.end() ? nullptr : &it->second;
}

base::Result<Measurement::Leaf> Measurement::idsForExpr(const ExprPtr& expr) const {
  const auto& n = static_cast<const BinaryExpr&>(*expr);
  if (As<BinaryExpr>(n.LHS) != nullptr || As<BinaryExpr>(n.RHS) != nullptr) return Leaf{seriesIDs_, expr};

  const kestroql::VarRef* ref = As<kestroql::VarRef>(n.LHS);
  const kestroql::Expr* value = n.RHS.get();
  if (ref == nullptr) {
    ref = As<kestroql::VarRef>(n.RHS);
    value = n.LHS.get();
  }
  if (ref == nullptr) return base::Fail("invalid expression: " + n.String());

  // Time is tested on the values.
  if (As<kestroql::TimeLiteral>(value) != nullptr || isTimeName(ref->Val)) return Leaf{seriesIDs_, trueLiteral()};

  // Fields are tested on the values.
  if (ref->Val != "_name" && refersToField(*ref)) return Leaf{seriesIDs_, expr};
  if (const auto* other = As<kestroql::VarRef>(value); other != nullptr && other->Val != "_name" && refersToField(*other)) {
    return Leaf{seriesIDs_, expr};
  }

  static const StringMap<SeriesIDs> kNoValues;
  const StringMap<SeriesIDs>* found = tagValuesOf(ref->Val);
  const StringMap<SeriesIDs>& values = found != nullptr ? *found : kNoValues;
  const Token op = n.Op;

  if (const auto* s = As<kestroql::StringLiteral>(value)) {
    SeriesIDs ids;
    if (ref->Val == "_name") {
      if ((op == kestroql::EQUALS && s->Val == Name) || (op == kestroql::NOTEQUALS && s->Val != Name)) ids = seriesIDs_;
    } else if (op == kestroql::EQUALS && !s->Val.empty()) {
      if (auto it = values.find(s->Val); it != values.end()) ids = it->second;
    } else if (op == kestroql::EQUALS) {
      // The series that do not carry the tag.
      ids = seriesIDs_.Reject(unionOf(values, [](const std::string&) { return true; }));
    } else if (op == kestroql::NOTEQUALS && !s->Val.empty()) {
      auto it = values.find(s->Val);
      ids = it == values.end() ? seriesIDs_ : seriesIDs_.Reject(it->second);
    } else if (op == kestroql::NOTEQUALS) {
      // The series that carry the tag.
      ids = unionOf(values, [](const std::string&) { return true; });
    }
    return Leaf{std::move(ids), trueLiteral()};
  }

  if (const auto* r = As<kestroql::RegexLiteral>(value)) {
    SeriesIDs ids;
    if (ref->Val == "_name") {
      const bool m = regexMatches(r->Val, Name);
      if ((op == kestroql::MATCHES && m) || (op == kestroql::NOTMATCHES && !m)) ids = seriesIDs_;
      return Leaf{std::move(ids), trueLiteral()};
    }
    // A series without the tag counts as having the empty value.
    const bool matchesEmpty = regexMatches(r->Val, "");
    if (op == kestroql::MATCHES || op == kestroql::NOTMATCHES) {
      // =~ keeps the matching values, !~ the others; when series without
      // the tag belong to the result, start from all and remove the rest.
      const bool keepMatching = op == kestroql::MATCHES;
      const bool keepUntagged = keepMatching == matchesEmpty;
      auto keep = [&](const std::string& v) { return regexMatches(r->Val, v) == keepMatching; };
      if (keepUntagged) {
        ids = seriesIDs_.Reject(unionOf(values, [&](const std::string& v) { return !keep(v); }));
      } else {
        ids = unionOf(values, keep);
      }
    }
    return Leaf{std::move(ids), trueLiteral()};
  }

  if (const auto* w = As<kestroql::VarRef>(value)) {
    // A tag compared with a tag: the series whose two tags hold one value.
    const StringMap<SeriesIDs>* other = tagValuesOf(w->Val);
    std::vector<SeriesIDs> both;
    if (other != nullptr && (op == kestroql::EQUALS || op == kestroql::NOTEQUALS)) {
      for (const auto& [k, list] : values) {
        if (auto it = other->find(k); it != other->end()) both.push_back(list.Intersect(it->second));
      }
    }
    std::vector<const SeriesIDs*> lists;
    for (const SeriesIDs& b : both) lists.push_back(&b);
    SeriesIDs ids;
    if (op == kestroql::EQUALS) ids = unionAll(lists);
    if (op == kestroql::NOTEQUALS) ids = seriesIDs_.Reject(unionAll(lists));
    return Leaf{std::move(ids), trueLiteral()};
  }

  // A number, boolean, duration or other literal compared with a tag.
  if (op == kestroql::NOTEQUALS || op == kestroql::NOTMATCHES) return Leaf{seriesIDs_, trueLiteral()};
  return Leaf{};
}

}  // namespace kestrodb::tsdb
