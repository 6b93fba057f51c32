// Test helper: waiting for events instead of for time.
//
// A test waits for the thing it needs (a condition the code under test makes
// visible, a fake peer's request arriving) with kTestWaitLimit only as a
// safety net, so a broken build fails instead of hanging while a loaded
// machine never fails a sound one.
//
// Thread safety: Eventually is a plain function; a Gate may be opened and
// waited on from any threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/duration.h"

namespace base::testing {

// Far beyond any wait of a sound run, well inside CTest's own limit.
inline constexpr std::chrono::seconds kTestWaitLimit{60};
inline constexpr Duration kTestWaitDuration = kTestWaitLimit.count() * kSecond;

// Checks `pred` again and again until it holds or `limit` passes; returns
// its last value.
template <class P>
bool Eventually(P pred, std::chrono::steady_clock::duration limit = kTestWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return true;
}

// A one-way door: Wait blocks until some thread calls Open (or the limit
// passes). A fake peer that must "never answer" waits on one that the test
// opens once the call under test has returned.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // True when opened, false when `limit` passed first.
  bool Wait(std::chrono::steady_clock::duration limit = kTestWaitLimit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace base::testing
