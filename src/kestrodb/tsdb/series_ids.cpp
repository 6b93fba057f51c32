/*
 * Set operations on ascending ID lists: intersection and union go through the shared merges with
 * the ID as its own key, while Reject walks the lists itself and filter uses binary search.
 */
#include "kestrodb/tsdb/series_ids.h"

#include <algorithm>

#include "kestrodb/tsdb/merge.h"

namespace kestrodb::tsdb {

bool SeriesIDs::Equals(const SeriesIDs& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

SeriesIDs SeriesIDs::Intersect(const SeriesIDs& other) const {
  return merge::Intersect(*this, other, [](std::uint64_t id) { return id; });
}

SeriesIDs SeriesIDs::Union(const SeriesIDs& other) const {
  return merge::Union(*this, other, [](std::uint64_t id) { return id; });
}

SeriesIDs SeriesIDs::Reject(const SeriesIDs& other) const {
  const SeriesIDs& a = *this;
  const SeriesIDs& b = other;
  SeriesIDs out;
  out.reserve(a.size());
  std::size_t i = 0, j = 0;
  // For {1, 4} against {2, 4, 9}: 1 is kept, 2 is skipped, and the equal 4s are passed over
  // together, leaving {1}.
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      out.push_back(a[i++]);
    } else {
      ++j;
    }
  }
  // IDs left once the other list runs out have no counterpart; an empty other list copies
  // everything here.
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  return out;
}

SeriesIDs& filter(SeriesIDs& ids, std::uint64_t id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  // The search stops at the first ID not below the wanted one: looking for 4 in {2, 5, 9} lands on
  // 5, hence the equality test.
  if (it == ids.end() || *it != id) return ids;
  ids.erase(it);
  return ids;
}

}  // namespace kestrodb::tsdb
