/*
 * Keeps series keys and their filters in step in two parallel vectors: AddFilter appends to both,
 * Swap and Sort move both, and Less looks at the keys alone. Less and Swap do not check their
 * indexes, which must lie between 0 and Len() - 1.
 */
#include "kestrodb/kestroql/tag_set.h"

#include <algorithm>
#include <numeric>

namespace kestrodb::kestroql {

void TagSet::AddFilter(std::string key, ExprPtr filter) {
  SeriesKeys.push_back(std::move(key));
  Filters.push_back(std::move(filter));
}

bool TagSet::Less(std::int64_t i, std::int64_t j) const {
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  return SeriesKeys[static_cast<std::size_t>(i)] < SeriesKeys[static_cast<std::size_t>(j)];
}

void TagSet::Swap(std::int64_t i, std::int64_t j) {
  std::swap(SeriesKeys[static_cast<std::size_t>(i)], SeriesKeys[static_cast<std::size_t>(j)]);
  std::swap(Filters[static_cast<std::size_t>(i)], Filters[static_cast<std::size_t>(j)]);
}

void TagSet::Sort() {
  std::vector<std::size_t> order(SeriesKeys.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indexes gives one permutation to apply to both vectors: keys b, a, c give 1, 0, 2.
  // Being stable, it keeps equal keys in their earlier order.
  std::stable_sort(order.begin(), order.end(),
                   [this](std::size_t a, std::size_t b) { return SeriesKeys[a] < SeriesKeys[b]; });
  std::vector<std::string> keys;
  std::vector<ExprPtr> filters;
  keys.reserve(order.size());
  filters.reserve(order.size());
  for (std::size_t i : order) {
    keys.push_back(std::move(SeriesKeys[i]));
    // A key without a filter entry gets null, so both vectors end equally long.
    filters.push_back(i < Filters.size() ? std::move(Filters[i]) : nullptr);
  }
  SeriesKeys = std::move(keys);
  Filters = std::move(filters);
}

std::optional<std::vector<std::string>> stringSetSlice(const std::set<std::string>* set) {
  if (set == nullptr) return std::nullopt;
  return std::vector<std::string>(set->begin(), set->end());
}

}  // namespace kestrodb::kestroql
