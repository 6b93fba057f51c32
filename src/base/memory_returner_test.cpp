#include "base/memory_returner.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <gtest/gtest.h>

#include "base/wait_test_util.h"

namespace base {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Figures the test sets, read by the returner in place of the heaps', and
// what it did with them: the test waits for its reads and returns, never
// for time.
struct FakeHeaps {
  std::mutex mu;
  std::condition_variable cv;
  MemoryReturner::Reading now;
  int reads = 0;
  int returns = 0;

  MemoryReturner::Options Options(Duration interval, std::size_t threshold) {
    MemoryReturner::Options o;
    o.interval = interval;
    o.threshold = threshold;
    o.read = [this] {
      std::lock_guard l(mu);
      ++reads;
      cv.notify_all();
      return now;
    };
    o.give_back = [this] {
      std::lock_guard l(mu);
      ++returns;
      cv.notify_all();
    };
    return o;
  }
  void Set(std::size_t free_mib, std::size_t resident_mib) {
    std::lock_guard l(mu);
    now = {free_mib * kMiB, resident_mib * kMiB};
  }
  // Waits until the returner has read `more` more times than now: with
  // three, a whole look at the figures set before has ended (a look reads
  // once, and once more after a return).
  bool WaitReads(int more) {
    std::unique_lock l(mu);
    const int until = reads + more;
    return cv.wait_for(l, testing::kTestWaitLimit, [&] { return reads >= until; });
  }
  bool WaitReturns(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testing::kTestWaitLimit, [&] { return returns >= n; });
  }
  int Returns() {
    std::lock_guard l(mu);
    return returns;
  }
};

// With looks one after another, the heaps are handed back when they hold
// more than the threshold free and, since the last return, have freed more
// or have grown in memory (their freed blocks used again); not while they
// merely keep what was handed back, nor when little is free.
TEST(MemoryReturner, ReturnsWhatGrewBeyondTheThreshold) {
  FakeHeaps heaps;
  struct Step {
    const char* what;
    std::size_t free_mib, resident_mib;
    int returns;  // in all, once the heaps have been looked at
  } steps[] = {
      {"little free", 10, 100, 0},
      {"much free at the first look that finds it", 100, 200, 1},
      {"kept as handed back", 100, 200, 1},
      {"a little more freed", 110, 205, 1},
      {"more freed than the threshold", 120, 205, 2},
      {"freed blocks taken again", 40, 205, 2},
      {"and freed again, in memory again", 118, 240, 3},
      {"grown in memory with the same free bytes", 118, 260, 4},
      {"grown in memory, little free", 12, 400, 4},
  };
  heaps.Set(steps[0].free_mib, steps[0].resident_mib);
  MemoryReturner returner(heaps.Options(kMillisecond, 16 * kMiB));
  for (const Step& s : steps) {
    heaps.Set(s.free_mib, s.resident_mib);
    ASSERT_TRUE(heaps.WaitReads(3)) << s.what;
    ASSERT_TRUE(heaps.WaitReads(3)) << s.what;  // and a few looks more, which change nothing
    EXPECT_EQ(heaps.Returns(), s.returns) << s.what;
  }
}

// A nudge looks at once, long before the interval: the memory of a large
// answer goes back as soon as it is freed. The destructor ends the thread
// while it waits out its long interval.
TEST(MemoryReturner, NudgeLooksAtOnce) {
  FakeHeaps heaps;
  heaps.Set(100, 200);
  {
    MemoryReturner returner(heaps.Options(3600 * kSecond, 16 * kMiB));
    returner.Nudge();
    ASSERT_TRUE(heaps.WaitReturns(1));
  }
  EXPECT_EQ(heaps.Returns(), 1);
}

// The resident size of this process reads as more than nothing.
TEST(MemoryReturner, ReadsThisProcess) {
  EXPECT_GT(MemoryReturner::ResidentBytes(), std::size_t{0});
}

}  // namespace
}  // namespace base
