// A WHERE condition as the simulated data nodes evaluate it on the sample
// points: comparisons of "time" with a time (a time literal, an RFC 3339
// text, a number of nanoseconds, or now() moved by a duration), of a tag
// with a text (=, !=) or a pattern (=~, !~), of a field with a number, joined
// by AND and OR, in parentheses. A missing tag reads as the empty text; a
// missing field matches no comparison. Anything else is refused when the
// condition is made, naming the part that is not evaluated.
//
// Thread safety: a made condition is a constant; Matches may run on any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "simcluster/sample.h"

namespace simcluster {

class Condition {
 public:
  // `expr` may be null (every point matches); `now_ns` is the instant now()
  // stands for.
  static base::Result<Condition> Make(const kestrodb::kestroql::Expr* expr, std::int64_t now_ns);

  bool Matches(const Point& p) const { return test_ ? test_(p) : true; }

  // The time bounds the condition sets through comparisons of "time" joined
  // by AND at its top, both inclusive; the ends of the range where it sets
  // none.
  std::int64_t min_time = std::numeric_limits<std::int64_t>::min();
  std::int64_t max_time = std::numeric_limits<std::int64_t>::max();
  bool has_min() const { return min_time != std::numeric_limits<std::int64_t>::min(); }
  bool has_max() const { return max_time != std::numeric_limits<std::int64_t>::max(); }

 private:
  std::function<bool(const Point&)> test_;
};

}  // namespace simcluster
