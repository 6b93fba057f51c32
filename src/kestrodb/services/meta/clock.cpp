/*
 * Answers the current time from a replaceable clock, with one mutex guarding the installed
 * function.
 */
#include "kestrodb/services/meta/clock.h"

#include <chrono>
#include <mutex>

namespace kestrodb::services::meta {

namespace {

std::mutex& ClockMutex() {
  static std::mutex mu;
  return mu;
}

Clock& InstalledClock() {
  static Clock clock;
  return clock;
}

Time SystemNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Time::FromUnixNano(ns);
}

}  // namespace

Time Now() {
  Clock clock;
  {
    std::lock_guard lock(ClockMutex());
    // The clock is copied under the lock but called after its release, so a clock that itself
    // calls SetClock does not deadlock.
    clock = InstalledClock();
  }
  return clock ? clock() : SystemNow();
}

Clock SetClock(Clock clock) {
  std::lock_guard lock(ClockMutex());
  Clock previous = std::move(InstalledClock());
  InstalledClock() = std::move(clock);
  return previous;
}

}  // namespace kestrodb::services::meta
