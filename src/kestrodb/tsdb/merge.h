// Linear merges of two lists sorted by a key, shared by the series ID lists
// and the measurement lists. `key(element)` gives the value the lists are
// sorted by; each merge allocates its result once and changes no input.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <cstddef>

namespace kestrodb::tsdb::merge {

// Elements whose key both lists hold, taken from the shorter list (`a` on
// equal lengths).
template <class List, class Key>
List Intersect(const List& a, const List& b, Key key) {
  const List& l = b.size() < a.size() ? b : a;
  const List& r = b.size() < a.size() ? a : b;
  List out;
  out.reserve(l.size());
  std::size_t i = 0, j = 0;
  while (i < l.size() && j < r.size()) {
    const auto& x = key(l[i]);
    const auto& y = key(r[j]);
    if (x == y) {
      out.push_back(l[i]);
      ++i;
      ++j;
    } else if (x < y) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// Elements whose key either list holds; `a`'s element where both do.
template <class List, class Key>
List Union(const List& a, const List& b, Key key) {
  List out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto& x = key(a[i]);
    const auto& y = key(b[j]);
    if (x == y) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (x < y) {
      out.push_back(a[i++]);
    } else {
      out.push_back(b[j++]);
    }
  }
  if (i < a.size()) {
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  } else if (j < b.size()) {
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  }
  return out;
}

}  // namespace kestrodb::tsdb::merge
