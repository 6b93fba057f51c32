#include "web/pace.h"

#include <gtest/gtest.h>

namespace web {
namespace {

constexpr base::Duration kMs = base::kMillisecond;
constexpr base::Duration kS = base::kSecond;

// Feeds a body started at 0 `bytes` every `every`, `count` times; the first
// moment, at an arrival or after the last, at which the body counts as slow
// (due() has passed), or -1 when it never does while bytes arrive.
std::int64_t FirstSlow(Pace& p, std::uint64_t bytes, base::Duration every, int count) {
  p.Start(0);
  for (int i = 1; i <= count; i++) {
    const std::int64_t now = i * every;
    if (p.due() <= now) return now;
    p.Arrived(bytes, now);
  }
  return -1;
}

TEST(Pace, BodiesSlowerThanTheRateCountAsSlowAfterTheGrace) {
  struct Case {
    const char* name;
    std::uint64_t rate;
    std::uint64_t bytes;  // per arrival
    base::Duration every;
    int count;
    std::int64_t slow_from;  // -1: never while it arrives
  } cases[] = {
      // An honest slow upload: 1 MiB at 50 KB/s, in 4 KiB reads.
      {"50 KB/s", 1024, 4096, 82 * kMs, 256, -1},
      // Just at the rate, a byte each.
      {"at the rate", 1000, 1, kMs, 60000, -1},
      // A byte every half second, never stopping for the grace.
      {"2 bytes/s", 1024, 1, 500 * kMs, 100, 1500 * kMs},
      // Chunks of 4 KiB, each four seconds apart: above a byte a second,
      // but each pause is longer than what a chunk buys and the grace.
      {"4 KiB every 4 s", 1, 4096, 4 * kS, 10, 4 * kS},
      // 80 bytes every 100 ms, 80 % of the rate: the grace runs out slowly,
      // 20 ms a step.
      {"80 % of the rate", 1000, 80, 100 * kMs, 100, 4600 * kMs},
      // No rate: only a stop counts.
      {"no rate, trickle", 0, 1, 500 * kMs, 100, -1},
  };
  for (const Case& c : cases) {
    Pace p(kS, c.rate);
    EXPECT_EQ(FirstSlow(p, c.bytes, c.every, c.count), c.slow_from) << c.name;
  }
}

TEST(Pace, StopsCountAfterTheGraceWhateverCameBefore) {
  Pace p(kS, 1024);
  p.Start(0);
  // Nothing arrived: the grace from the start.
  EXPECT_EQ(p.due(), kS);
  // A burst of 1 MiB buys no more than the grace from its arrival.
  p.Arrived(1 << 20, 300 * kMs);
  EXPECT_EQ(p.due(), 1300 * kMs);
  // Once slow, a burst makes up for the time only from its arrival: 512
  // bytes buy half a second.
  p.Arrived(512, 5 * kS);
  EXPECT_EQ(p.due(), 5500 * kMs);
  // Nothing arriving changes nothing.
  p.Arrived(0, 5400 * kMs);
  EXPECT_EQ(p.due(), 5500 * kMs);
  // Without a rate, each arrival has the grace.
  Pace stops(kS, 0);
  stops.Start(0);
  stops.Arrived(1, 900 * kMs);
  EXPECT_EQ(stops.due(), 1900 * kMs);
}

}  // namespace
}  // namespace web
