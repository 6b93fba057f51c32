/*
 * Drives StopCheck through its flag, its deadline and the null forms, using unit counts chosen
 * around kEvery to show when a look happens.
 */
#include "base/stop_check.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StopCheck, TicksLookOnlyEveryFewThousandUnitsAndStayStopped) {
  std::atomic<bool> flag{false};
  StopCheck stop(std::nullopt, &flag);
  // Leaves 2 units before the next look, so the single tick below still passes without seeing the
  // flag.
  EXPECT_FALSE(stop.Tick(StopCheck::kEvery - 2));
  flag = true;
  EXPECT_FALSE(stop.Tick()) << "not looked at yet";
  EXPECT_FALSE(stop.stopped());
  EXPECT_TRUE(stop.Tick(StopCheck::kEvery));
  flag = false;
  EXPECT_TRUE(stop.Tick()) << "stays stopped";
  EXPECT_TRUE(stop.Check());
}

TEST(StopCheck, DeadlineFlagAndNone) {
  StopCheck passed(StopCheck::Clock::now() - std::chrono::seconds(1), nullptr);
  EXPECT_TRUE(passed.Check());
  StopCheck ahead(StopCheck::Clock::now() + std::chrono::hours(1), nullptr);
  EXPECT_FALSE(ahead.Check());
  // A tick larger than kEvery makes one look, not ten.
  EXPECT_FALSE(ahead.Tick(10 * StopCheck::kEvery));
  StopCheck never;
  EXPECT_FALSE(never.Tick(100 * StopCheck::kEvery));
  EXPECT_FALSE(Tick(nullptr, 100 * StopCheck::kEvery));
  EXPECT_FALSE(Stopped(nullptr));
  std::atomic<bool> flag{true};
  StopCheck flagged(std::nullopt, &flag);
  // Stopped looks right away, without any ticks before it.
  EXPECT_TRUE(Stopped(&flagged));
}

}  // namespace
}  // namespace base
