// StopCheck: tells a long computation (decoding a peer's large message, say)
// when to give up: once its deadline has passed or its flag is set (a
// client's closing signal). The computation counts its work with Tick, which
// looks at the clock and the flag only once every kEvery units, so a loop
// may tick for every entry it handles; once stopped it stays stopped.
//
// A default-made StopCheck never stops. Code that takes a StopCheck* treats
// nullptr the same way.
//
// Thread safety: one StopCheck per computation, used by one thread at a
// time; its flag may be set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace base {

// What a computation that gave up on its StopCheck returns (compared by
// identity through Is).
extern const Error kErrStopped;

class StopCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // Units of work between two looks.
  static constexpr std::uint64_t kEvery = 4096;

  StopCheck() = default;
  StopCheck(std::optional<Clock::time_point> deadline, const std::atomic<bool>* flag)
      : deadline_(deadline), flag_(flag) {}

  // Counts `units` of work; true when the computation is to give up.
  bool Tick(std::uint64_t units = 1) {
    if (stopped_) return true;
    if (units < left_) {
      left_ -= units;
      return false;
    }
    left_ = kEvery;
    return Check();
  }
  // Looks at the deadline and the flag now; true when the computation is to
  // give up.
  bool Check() {
    if (!stopped_) {
      stopped_ = (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) ||
                 (deadline_ && Clock::now() >= *deadline_);
    }
    return stopped_;
  }
  // What the last look saw.
  bool stopped() const { return stopped_; }

 private:
  std::optional<Clock::time_point> deadline_;
  const std::atomic<bool>* flag_ = nullptr;
  std::uint64_t left_ = kEvery;
  bool stopped_ = false;
};

// The same for an optional StopCheck: nullptr never stops.
inline bool Tick(StopCheck* stop, std::uint64_t units = 1) { return stop != nullptr && stop->Tick(units); }
inline bool Stopped(StopCheck* stop) { return stop != nullptr && stop->Check(); }

}  // namespace base
