/*
 * Orders measurements by name and hands both set operations to the shared merges, which walk two
 * lists in step by name, so an unordered list needs Sort first.
 */
#include "kestrodb/tsdb/measurements.h"

#include <algorithm>

#include "kestrodb/tsdb/merge.h"

namespace kestrodb::tsdb {

void Measurements::Sort() {
  std::sort(begin(), end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
}

namespace {
// Returning a reference lets the merges compare names without copying a string at each step.
const std::string& nameOf(const std::shared_ptr<Measurement>& m) { return m->Name; }
}  // namespace

Measurements Measurements::intersect(const Measurements& other) const {
  return merge::Intersect(*this, other, nameOf);
}

Measurements Measurements::union_(const Measurements& other) const { return merge::Union(*this, other, nameOf); }

}  // namespace kestrodb::tsdb
