/*
 * Builds sorted lists, unions and intersections of text sets as new objects, leaving both operands
 * unchanged.
 */
#include "kestrodb/tsdb/string_set.h"

#include <algorithm>

namespace kestrodb::tsdb {

std::vector<std::string> stringSet::list() const {
  // A hash table has no dependable order, so the copy is sorted to give the same list for equal
  // sets.
  std::vector<std::string> out(members_.begin(), members_.end());
  std::sort(out.begin(), out.end());
  return out;
}

stringSet stringSet::union_(const stringSet& other) const {
  stringSet out(*this);
  out.members_.insert(other.members_.begin(), other.members_.end());
  return out;
}

stringSet stringSet::intersect(const stringSet& other) const {
  const stringSet& small = other.size() < size() ? other : *this;
  const stringSet& large = other.size() < size() ? *this : other;
  stringSet out;
  for (const std::string& s : small.members_) {
    if (large.members_.contains(s)) out.members_.insert(s);
  }
  return out;
}

}  // namespace kestrodb::tsdb
