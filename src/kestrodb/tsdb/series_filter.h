// Series selection by a WHERE condition: the per-series filter table and the
// combination of two tables under AND and OR. The walk over a condition is
// Measurement's (measurement.h); this header holds the plain-value parts.
//
// A selection is a list of series IDs plus a filter table: the part of the
// condition that each selected series must still meet row by row (null or
// the literal true: no test).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/tsdb/series_ids.h"

namespace re2 {
class RE2;
}

namespace kestrodb::tsdb {

// Series ID -> filter expression (null: none).
class FilterExprs : public std::unordered_map<std::uint64_t, kestroql::ExprPtr> {
 public:
  using std::unordered_map<std::uint64_t, kestroql::ExprPtr>::unordered_map;

  // Removes every entry whose filter is the literal true.
  void DeleteBoolLiteralTrues();
  int64_t Len() const { return static_cast<int64_t>(size()); }
  // The filter of an ID; null when the table has none for it.
  kestroql::ExprPtr Get(std::uint64_t id) const;
};

// Combines the filters of `ids` under `op` (AND or OR): for each ID, its
// left and right filters (the literal false where a side has none) are
// joined by `op` and reduced; IDs whose result is false are left out.
// Returns the kept IDs (in order) and their filters.
std::pair<SeriesIDs, FilterExprs> mergeSeriesFilters(kestroql::Token op, const SeriesIDs& ids,
                                                     const FilterExprs& lfilters, const FilterExprs& rfilters);
// The same with the two sides' filters given as lookups (ID -> filter, null
// for none). Reduced filters are shared between series whose two filters
// are the same objects.
using FilterLookup = std::function<kestroql::ExprPtr(std::uint64_t)>;
std::pair<SeriesIDs, FilterExprs> mergeSeriesFilters(kestroql::Token op, const SeriesIDs& ids,
                                                     const FilterLookup& lfilter, const FilterLookup& rfilter);

// True for a boolean literal holding `value`.
bool isBoolLiteral(const kestroql::Expr* e, bool value);

// Whether a regular expression (absent: none) finds a match anywhere in
// `text`.
bool regexMatches(const std::shared_ptr<const re2::RE2>& re, std::string_view text);

// A diagnostic rendering of an expression node for error texts: its kind
// and canonical text, "&kestroql.VarRef{host}"; "<nil>" for no node.
std::string debugExpr(const kestroql::Node* n);

}  // namespace kestrodb::tsdb
