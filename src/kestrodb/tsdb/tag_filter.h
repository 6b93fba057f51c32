// TagFilter and the results of selecting tag keys by a condition.
//
// Thread safety: plain values.
#pragma once

#include <memory>
#include <string>

#include "kestrodb/kestroql/token.h"
#include "kestrodb/tsdb/string_set.h"

namespace re2 {
class RE2;
}

namespace kestrodb::tsdb {

// One comparison of a tag key (or "_name") with a value (= and !=) or a
// regular expression (=~ and !~).
struct TagFilter {
  kestroql::Token Op = kestroql::ILLEGAL;
  std::string Key;
  std::string Value;
  std::shared_ptr<const re2::RE2> Regex;
};

// Tag keys selected by a condition. `Constrained` is false when the
// condition said nothing about tag keys: the caller then applies no
// restriction.
struct TagKeySelection {
  stringSet Keys;
  bool Constrained = false;
};

}  // namespace kestrodb::tsdb
