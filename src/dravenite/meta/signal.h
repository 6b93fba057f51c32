// Signal: a one-shot broadcast event. Once set it stays set; every thread
// waiting on it wakes, and every later wait returns at once.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/duration.h"

namespace dravenite::meta {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Set() {
    {
      std::lock_guard lock(mu_);
      set_.store(true);
    }
    cv_.notify_all();
  }
  bool IsSet() const { return set_.load(); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_.load(); });
  }
  // Waits at most `d`; true when the signal is set.
  bool WaitFor(base::Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::nanoseconds(d), [&] { return set_.load(); });
  }
  // The flag itself, for code that polls it (an HTTP transfer's cancel flag).
  const std::atomic<bool>& flag() const { return set_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> set_{false};
};

}  // namespace dravenite::meta
