// The clock that stamps deletions in the meta data (a shard group's
// DeletedAt). It reads the system clock unless a test or a caller that
// replays changes installs its own.
//
// Thread safety: Now and SetClock may be called from any thread; a clock
// installed with SetClock must itself be safe to call from any thread.
#pragma once

#include <functional>

#include "kestrodb/services/meta/time.h"

namespace kestrodb::services::meta {

using Clock = std::function<Time()>;

// The current time in UTC from the installed clock.
Time Now();
// Installs `clock` (an empty function restores the system clock) and returns
// the clock it replaced.
Clock SetClock(Clock clock);

// Installs a clock for the lifetime of the object and restores the previous
// one afterwards. For tests.
class ScopedClock {
 public:
  explicit ScopedClock(Clock clock) : previous_(SetClock(std::move(clock))) {}
  ~ScopedClock() { SetClock(std::move(previous_)); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock previous_;
};

}  // namespace kestrodb::services::meta
