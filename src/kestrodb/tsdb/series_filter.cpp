/*
 * Combines the per-series filters left over from the two sides of an AND or OR, and supplies the
 * small expression helpers used around that. The table overload of mergeSeriesFilters wraps its
 * tables as lookups and calls the lookup overload, which does the work. That one fetches both
 * filters of an ID, reduces their combination once per distinct pair of objects, and drops the ID
 * if nothing but false remains.
 */
#include "kestrodb/tsdb/series_filter.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "kestrodb/kestroql/reduce.h"

namespace kestrodb::tsdb {

using kestroql::As;
using kestroql::BinaryExpr;
using kestroql::ExprPtr;
using kestroql::Token;

void FilterExprs::DeleteBoolLiteralTrues() {
  std::erase_if(*this, [](const auto& entry) { return isBoolLiteral(entry.second.get(), true); });
}

ExprPtr FilterExprs::Get(std::uint64_t id) const {
  // An absent ID and an ID stored with a null filter both give null, so a caller that must tell
  // them apart has to search the table itself.
  auto it = find(id);
  return it == end() ? nullptr : it->second;
}

bool isBoolLiteral(const kestroql::Expr* e, bool value) {
  const auto* b = As<kestroql::BooleanLiteral>(e);
  return b != nullptr && b->Val == value;
}

bool regexMatches(const std::shared_ptr<const re2::RE2>& re, std::string_view text) {
  // A null expression matches no text, so a caller that negates the result treats every text as
  // accepted.
  return re != nullptr && re2::RE2::PartialMatch(text, *re);
}

std::string debugExpr(const kestroql::Node* n) {
  if (n == nullptr) return "<nil>";
  using K = kestroql::NodeKind;
  // Stays "Node" for a kind the switch does not list.
  const char* kind = "Node";
  switch (n->kind()) {
    case K::BinaryExpr: kind = "BinaryExpr"; break;
    case K::Call: kind = "Call"; break;
    case K::Distinct: kind = "Distinct"; break;
    case K::ParenExpr: kind = "ParenExpr"; break;
    case K::VarRef: kind = "VarRef"; break;
    case K::Wildcard: kind = "Wildcard"; break;
    case K::BooleanLiteral: kind = "BooleanLiteral"; break;
    case K::DurationLiteral: kind = "DurationLiteral"; break;
    case K::IntegerLiteral: kind = "IntegerLiteral"; break;
    case K::NilLiteral: kind = "nilLiteral"; break;
    case K::NumberLiteral: kind = "NumberLiteral"; break;
    case K::RegexLiteral: kind = "RegexLiteral"; break;
    case K::ListLiteral: kind = "ListLiteral"; break;
    case K::StringLiteral: kind = "StringLiteral"; break;
    case K::TimeLiteral: kind = "TimeLiteral"; break;
    default: break;
  }
  // Doubled braces are literal braces to fmt and the middle pair is the placeholder, so a VarRef
  // whose text is host prints as &kestroql.VarRef{host}.
  return fmt::format("&kestroql.{}{{{}}}", kind, n->String());
}

std::pair<SeriesIDs, FilterExprs> mergeSeriesFilters(Token op, const SeriesIDs& ids, const FilterLookup& lfilter,
                                                     const FilterLookup& rfilter) {
  SeriesIDs out;
  FilterExprs filters;
  out.reserve(ids.size());
  filters.reserve(ids.size());
  // A series absent from one side does not match that side.
  const ExprPtr no = std::make_shared<kestroql::BooleanLiteral>(false);
  // Most series share their filters (a tag comparison gives all its series
  // one), so each pair of filters is reduced once and the result shared.
  struct PairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& p) const {
      return std::hash<const void*>{}(p.first) * 31 + std::hash<const void*>{}(p.second);
    }
  };
  // Keyed by object address, not by expression text: equal filters in separate objects are reduced
  // separately. The lookups must return expressions that stay alive for the whole call, since a
  // freed address reused by another filter would find the wrong result.
  std::unordered_map<std::pair<const void*, const void*>, ExprPtr, PairHash> reducedPairs;
  for (std::uint64_t id : ids) {
    ExprPtr l = lfilter(id);
    ExprPtr r = rfilter(id);
    // A null stored in a table arrives here too and counts as false, not as "no test"; a side that
    // matches without a test must supply the literal true.
    if (l == nullptr) l = no;
    if (r == nullptr) r = no;
    // Inserts an empty slot for a new pair. Testing fresh rather than the slot for null means a
    // null result from Reduce is remembered as well.
    auto [it, fresh] = reducedPairs.try_emplace({l.get(), r.get()});
    if (fresh) {
      const BinaryExpr joined(op, l, r);
      it->second = kestroql::Reduce(&joined, nullptr);
    }
    if (it->second == nullptr || isBoolLiteral(it->second.get(), false)) continue;
    filters.emplace(id, it->second);
    // IDs keep the order of the input. A repeated ID would be listed twice with a single filter
    // entry, so the input should hold no duplicates.
    out.push_back(id);
  }
  return {std::move(out), std::move(filters)};
}

std::pair<SeriesIDs, FilterExprs> mergeSeriesFilters(Token op, const SeriesIDs& ids, const FilterExprs& lfilters,
                                                     const FilterExprs& rfilters) {
  // A lambda converts to FilterLookup but not to FilterExprs, so this reaches the other overload
  // instead of calling itself.
  return mergeSeriesFilters(
      op, ids, [&](std::uint64_t id) { return lfilters.Get(id); }, [&](std::uint64_t id) { return rfilters.Get(id); });
}

}  // namespace kestrodb::tsdb
