// stringSet: a small set of texts (tag keys, tag values) with the two merges
// the condition evaluators use.
//
// Thread safety: a plain value; not synchronised.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrodb::tsdb {

class stringSet {
 public:
  stringSet() = default;
  stringSet(std::initializer_list<std::string> members) : members_(members) {}

  // Inserts each of the given texts.
  template <class... S>
  void add(S&&... s) {
    (members_.emplace(std::forward<S>(s)), ...);
  }
  bool contains(const std::string& s) const { return members_.contains(s); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  // Every member in ascending byte order.
  std::vector<std::string> list() const;
  // A new set with every member of both sets.
  stringSet union_(const stringSet& other) const;
  // A new set with the members both sets hold: walks the smaller set (this
  // one on equal sizes) and keeps what the larger one also holds.
  stringSet intersect(const stringSet& other) const;

  friend bool operator==(const stringSet&, const stringSet&) = default;

 private:
  std::unordered_set<std::string> members_;
};

}  // namespace kestrodb::tsdb
