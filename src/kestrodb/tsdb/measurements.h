// Measurements: a list of measurements, sortable by name, with the two
// linear merges the condition evaluators combine results with.
//
// The merges expect both lists sorted by name with unique names; they never
// change their inputs and allocate their result once.
//
// Thread safety: a plain value; the measurements it refers to synchronise
// themselves (their names never change).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "kestrodb/tsdb/measurement.h"

namespace kestrodb::tsdb {

class Measurements : public std::vector<std::shared_ptr<Measurement>> {
 public:
  using std::vector<std::shared_ptr<Measurement>>::vector;

  int64_t Len() const { return static_cast<int64_t>(size()); }
  // Element i's name before element j's in byte order.
  bool Less(std::size_t i, std::size_t j) const { return (*this)[i]->Name < (*this)[j]->Name; }
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Sorts by name.
  void Sort();

  // Measurements named in both lists.
  Measurements intersect(const Measurements& other) const;
  // Measurements named in either list.
  Measurements union_(const Measurements& other) const;
};

}  // namespace kestrodb::tsdb
