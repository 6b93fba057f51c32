// TagSet: one group of series that a query reads together, the series that
// share the same values of the GROUP BY tag keys, each with the filter
// condition that still applies to it. Sorting a set (std::sort over its
// indexes, or any sort through Len/Less/Swap) orders the series by key and
// carries each filter along.
//
// Thread safety: built and sorted by one thread, then only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrodb/kestroql/ast.h"

namespace kestrodb::kestroql {

struct TagSet {
  std::map<std::string, std::string> Tags;  // grouping tag keys and values
  std::vector<ExprPtr> Filters;             // parallel to SeriesKeys; entries may be null
  std::vector<std::string> SeriesKeys;
  std::string Key;  // the encoded Tags, filled by whoever builds the set

  // Appends a series key and its filter (which may be null).
  void AddFilter(std::string key, ExprPtr filter);
  std::int64_t Len() const { return static_cast<std::int64_t>(SeriesKeys.size()); }
  // Byte-wise order of series keys i and j.
  bool Less(std::int64_t i, std::int64_t j) const;
  // Exchanges series keys i and j and their filters.
  void Swap(std::int64_t i, std::int64_t j);
  // Sorts the series by key, filters alongside.
  void Sort();
};

// The members of `set` in byte-wise order; nothing for no set.
std::optional<std::vector<std::string>> stringSetSlice(const std::set<std::string>* set);

}  // namespace kestrodb::kestroql
