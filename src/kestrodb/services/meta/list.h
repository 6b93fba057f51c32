// List: a std::vector that also remembers whether it is present.
//
// The meta data tells an absent list (written as null in JSON) from a present
// empty one. A List is absent when default-constructed and empty; it is
// present as soon as it holds an element or is marked present, and it stays
// present when its elements are later removed. Presence does not take part in
// comparisons.
//
// Thread safety: as std::vector.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace kestrodb::services::meta {

template <class T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items) { present_ = true; }
  explicit List(std::vector<T> items) : std::vector<T>(std::move(items)) { present_ = true; }

  // A present list with no elements.
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }

  // True for an absent list (empty and never marked present).
  bool IsNull() const { return this->empty() && !present_; }
  void MarkPresent() { present_ = true; }
  // Empties the list and makes it absent.
  void SetNull() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

}  // namespace kestrodb::services::meta
