/*
 * Splits a condition into one reduced condition per combination of tag values, and groups a
 * measurement's series into tag sets. For the expansion, uniqueTagValues collects the candidates,
 * expandExpr bounds their number, and expandExprWithValues recurses over the keys and reduces the
 * condition at each leaf through a tagValuer. The Measurement methods that read the series maps do
 * so under a shared lock on mu_.
 */
#include "kestrodb/tsdb/tag_sets.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kestrodb/kestroql/reduce.h"
#include "kestrodb/tsdb/database_index.h"
#include "kestrodb/tsdb/measurement.h"

namespace kestrodb::tsdb {

using kestroql::As;
using kestroql::ExprPtr;

std::optional<kestroql::Value> tagValuer::Value(std::string_view name) {
  auto it = tags.find(name);
  if (it == tags.end()) return std::nullopt;
  if (!it->second) return kestroql::Value{};  // found, without a value
  return kestroql::Value{*it->second};
}

std::map<std::string, std::vector<std::string>> uniqueTagValues(const kestroql::Expr* expr) {
  std::map<std::string, std::set<std::string>> found;
  if (expr != nullptr) {
    // WalkFunc takes a mutable node, hence the cast; the callback only reads.
    kestroql::WalkFunc(const_cast<kestroql::Expr*>(expr), [&](kestroql::Node* node) {
      const auto* n = As<kestroql::BinaryExpr>(node);
      if (n == nullptr || n->Op != kestroql::EQUALS) return;
      const auto* ref = As<kestroql::VarRef>(n->LHS);
      const auto* str = As<kestroql::StringLiteral>(n->RHS);
      // Tries the reversed form, so 'a' = host counts like host = 'a'. A comparison of two names
      // or two strings fails both ways and is skipped.
      if (ref == nullptr || str == nullptr) {
        ref = As<kestroql::VarRef>(n->RHS);
        str = As<kestroql::StringLiteral>(n->LHS);
      }
      if (ref == nullptr || str == nullptr || ref->Val.empty()) return;
      // The set drops duplicates and keeps the values ascending, which fixes the order of the
      // combinations.
      found[ref->Val].insert(str->Val);
    });
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [k, values] : found) out.emplace(k, std::vector<std::string>(values.begin(), values.end()));
  return out;
}

base::Result<std::vector<tagSetExpr>> expandExpr(const ExprPtr& expr) {
  std::map<std::string, std::vector<std::string>> unique = uniqueTagValues(expr.get());
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> tagValues;
  std::uint64_t combinations = 1;
  for (auto& [k, values] : unique) {
    combinations *= values.size() + 1;  // each value, or none of them
    // Checked after each factor, so the product stops growing once it passes the limit and has no
    // chance to wrap round over many keys. Two keys with 100 values each give 101, then 10201, and
    // fail.
    if (combinations > kMaxTagSetExprs) {
      return base::Fail(fmt::format("condition names too many tag values: more than {} combinations to expand",
                                    kMaxTagSetExprs));
    }
    keys.push_back(k);
    tagValues.push_back(std::move(values));
  }
  return expandExprWithValues(expr, keys, {}, tagValues, 0);
}

std::vector<tagSetExpr> expandExprWithValues(const ExprPtr& expr, const std::vector<std::string>& keys,
                                             const std::vector<tagExpr>& so_far,
                                             const std::vector<std::vector<std::string>>& tagValues,
                                             std::size_t index) {
  // Every key has its choice, so this is a leaf. With no keys at all it is reached at once and
  // yields at most one entry.
  if (index == keys.size()) {
    tagValuer valuer;
    for (const tagExpr& t : so_far) {
      // A "none of them" choice is entered without a value: the tag then equals none of the named
      // strings, yet still counts as known to the reducer.
      valuer.tags.emplace(t.key, t.op == kestroql::EQUALS ? std::optional<std::string>(t.values.front())
                                                          : std::nullopt);
    }
    ExprPtr reduced = kestroql::Reduce(expr, &valuer);
    if (isBoolLiteral(reduced.get(), false)) return {};
    return {tagSetExpr{so_far, std::move(reduced)}};
  }
  std::vector<tagSetExpr> out;
  // Copies the choices made so far, so that sibling branches do not see each other's tags.
  auto descend = [&](tagExpr t) {
    std::vector<tagExpr> next = so_far;
    next.push_back(std::move(t));
    std::vector<tagSetExpr> more = expandExprWithValues(expr, keys, next, tagValues, index + 1);
    std::move(more.begin(), more.end(), std::back_inserter(out));
  };
  for (const std::string& v : tagValues[index]) descend(tagExpr{keys[index], {v}, kestroql::EQUALS});
  descend(tagExpr{keys[index], tagValues[index], kestroql::NOTEQUALS});
  return out;
}

base::Result<std::vector<kestroql::TagSet>> Measurement::TagSets(const std::vector<std::string>& dimensions,
                                                                 const ExprPtr& condition) const {
  // Held across both the filter computation and the series look-ups, so that they see the same
  // state of the index.
  std::shared_lock lock(mu_);
  auto filters = this->filters(condition);
  if (!filters) return base::Fail(filters.error());
  std::map<std::string, kestroql::TagSet> sets;  // by group key, so in its order
  for (const auto& [id, filter] : *filters) {
    auto sit = seriesByID_.find(id);
    if (sit == seriesByID_.end()) continue;
    const Series& s = *sit->second;
    std::map<std::string, std::string> tags;
    for (const std::string& dim : dimensions) {
      auto t = s.Tags.find(dim);
      // A missing tag counts as the empty text, so such series share a group instead of being left
      // out.
      tags[dim] = t == s.Tags.end() ? std::string() : t->second;
    }
    std::string key = MarshalTags(tags);
    auto [it, created] = sets.try_emplace(std::move(key));
    if (created) {
      // The text is built again because try_emplace has moved from key when it inserted. It must
      // happen before tags is moved in the next statement.
      it->second.Key = MarshalTags(tags);
      it->second.Tags = std::move(tags);
    }
    it->second.AddFilter(s.Key, filter);
  }
  std::vector<kestroql::TagSet> out;
  out.reserve(sets.size());
  for (auto& [key, set] : sets) {
    // Series arrived in id order; sorting reorders each set's keys together with their filters.
    set.Sort();
    out.push_back(std::move(set));
  }
  return out;
}

base::Error Measurement::ValidateGroupBy(const kestroql::SelectStatement& stmt) const {
  if (stmt.Dimensions == nullptr) return {};
  for (const auto& dim : *stmt.Dimensions) {
    // Null dimensions, and those that are not plain names, such as calls, give a null ref and are
    // passed over.
    const auto* ref = dim == nullptr ? nullptr : As<kestroql::VarRef>(dim->Expr);
    if (ref != nullptr && HasField(ref->Val)) {
      return base::Error::New("can not use field in GROUP BY clause: " + ref->Val);
    }
  }
  return {};
}

std::map<std::string, stringSet> Measurement::tagValuesByKeyAndSeriesID(const std::vector<std::string>& keys,
                                                                        const SeriesIDs& ids) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> all;
  const std::vector<std::string>* wanted = &keys;
  if (keys.empty()) {
    // The keys of this map are the measurement's tag keys, so an empty request covers them all.
    for (const auto& [k, values] : seriesByTagKeyValue_) all.push_back(k);
    wanted = &all;
  }
  std::map<std::string, stringSet> out;
  for (std::uint64_t id : ids) {
    auto sit = seriesByID_.find(id);
    if (sit == seriesByID_.end()) continue;
    for (const std::string& k : *wanted) {
      auto t = sit->second->Tags.find(k);
      // The entry is made only when a value is found, so a key that none of the series has is
      // absent from the result.
      if (t != sit->second->Tags.end()) out[k].add(t->second);
    }
  }
  return out;
}

}  // namespace kestrodb::tsdb
