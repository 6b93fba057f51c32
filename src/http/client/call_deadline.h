// CallDeadline: the time by which a call, made of one exchange or several,
// must have ended on the calling thread.
//
// A call to a cluster may wait for its place among that cluster's calls
// before it sends anything; its time limit counts from when it began to
// wait. The caller makes a CallDeadline at that time plus the limit and
// keeps it while the call runs: every exchange that Send starts on the
// thread meanwhile ends by then (its own time-out is cut to what is left),
// and one started when nothing is left fails at once with a time-out
// (kErrTimeout), sending nothing. Scopes nest; the earlier deadline holds.
//
// Thread safety: a CallDeadline belongs to the thread that made it and must
// end on that thread; Left reads the calling thread's own.
#pragma once

#include <chrono>
#include <optional>

#include "base/duration.h"

namespace http::client {

class CallDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit CallDeadline(TimePoint at);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // What is left of the calling thread's deadline (zero or less once it
  // has passed); none when the thread has none.
  static std::optional<base::Duration> Left();

  // When a call begun now whose own limit ends at `own` must have ended:
  // `own`, or the calling thread's deadline when that comes sooner. The
  // second form is for a call that may have no limit of its own: none when
  // neither it nor the thread has one.
  static TimePoint Sooner(TimePoint own);
  static std::optional<TimePoint> Sooner(std::optional<TimePoint> own);

 private:
  std::optional<TimePoint> before_;
};

// The nanoseconds left until `at` (zero or less once it has passed).
base::Duration LeftUntil(CallDeadline::TimePoint at);

}  // namespace http::client
