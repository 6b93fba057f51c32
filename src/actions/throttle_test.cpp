#include "actions/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace actions {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(Throttle, TakesPlacesInsideTheWindowOnly) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Throttle t(3, minutes(15), [&] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Take("ann"), seconds(0)) << i;
  EXPECT_EQ(t.Take("ann"), minutes(15));  // refused, and not counted
  EXPECT_EQ(t.Blocked("ann"), minutes(15));
  EXPECT_EQ(t.Take("bob"), seconds(0));
  now += minutes(10);
  EXPECT_EQ(t.Take("ann"), minutes(5));
  now += minutes(5);
  EXPECT_EQ(t.Blocked("ann"), seconds(0));  // the window is over
  EXPECT_EQ(t.Take("ann"), seconds(0));     // a new window, one event
  EXPECT_EQ(t.Take("ann"), seconds(0));
  EXPECT_EQ(t.Take("ann"), seconds(0));
  EXPECT_GT(t.Blocked("ann"), seconds(0));
  // A place given back may be taken again; a cleared key starts afresh.
  t.Release("ann");
  EXPECT_EQ(t.Take("ann"), seconds(0));
  EXPECT_GT(t.Take("ann"), seconds(0));
  t.Clear("ann");
  EXPECT_EQ(t.Blocked("ann"), seconds(0));
  t.Release("nobody");  // nothing to give back: no effect
  EXPECT_EQ(t.Blocked("nobody"), seconds(0));
}

TEST(Throttle, ConcurrentTakersNeverPassTheLimit) {
  Throttle t(5, minutes(15));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        if (t.Take("ann") == seconds(0)) ++taken;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), 5);
}

TEST(Throttle, InventedKeysCannotGrowTheTable) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Throttle t(1, minutes(15), [&] { return now; }, 4);
  t.Take("victim");
  for (int i = 0; i < 3; ++i) {
    now += seconds(1);
    t.Take("filler" + std::to_string(i));
  }
  EXPECT_GT(t.Blocked("victim"), seconds(0));
  // A fifth key pushes out the oldest window, not the newest.
  now += seconds(1);
  t.Take("filler3");
  EXPECT_EQ(t.Blocked("victim"), seconds(0));
  EXPECT_GT(t.Blocked("filler3"), seconds(0));
  EXPECT_GT(t.Blocked("filler0"), seconds(0));
}

}  // namespace
}  // namespace actions
