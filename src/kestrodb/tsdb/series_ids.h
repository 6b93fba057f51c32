// SeriesIDs: a list of series IDs in ascending order without duplicates, as
// the series index keeps them, with the linear merges that combine them.
//
// Every merge walks both inputs once, allocates its result once (sized up
// front) and never changes its inputs. The merges expect sorted lists
// without duplicates; for other inputs they still follow their steps.
// `filter` removes one ID in place.
//
// Thread safety: a plain value; callers hold whatever lock guards the list.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrodb::tsdb {

class SeriesIDs : public std::vector<std::uint64_t> {
 public:
  using std::vector<std::uint64_t>::vector;

  // Sorting interface: number of IDs, unsigned order of two positions,
  // exchange of two positions.
  int64_t Len() const { return static_cast<int64_t>(size()); }
  bool Less(std::size_t i, std::size_t j) const { return (*this)[i] < (*this)[j]; }
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }

  // Same length and equal IDs at every position.
  bool Equals(const SeriesIDs& other) const;
  // IDs present in both lists.
  SeriesIDs Intersect(const SeriesIDs& other) const;
  // IDs present in either list.
  SeriesIDs Union(const SeriesIDs& other) const;
  // IDs of this list that `other` does not hold.
  SeriesIDs Reject(const SeriesIDs& other) const;
};

// Removes `id` from the sorted list `ids` in place (one halving search and
// one block move); the list is unchanged when it does not hold `id`.
// Returns `ids`.
SeriesIDs& filter(SeriesIDs& ids, std::uint64_t id);

}  // namespace kestrodb::tsdb
