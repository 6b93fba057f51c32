#include "actions/throttle.h"

#include <gtest/gtest.h>

namespace actions {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(Throttle, BlocksInsideTheWindowOnly) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Throttle t(3, minutes(15), [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.Blocked("ann"), seconds(0)) << i;
    t.Add("ann");
  }
  EXPECT_EQ(t.Blocked("ann"), minutes(15));
  EXPECT_EQ(t.Blocked("bob"), seconds(0));
  now += minutes(10);
  EXPECT_EQ(t.Blocked("ann"), minutes(5));
  now += minutes(5);
  EXPECT_EQ(t.Blocked("ann"), seconds(0));  // the window is over
  t.Add("ann");
  EXPECT_EQ(t.Blocked("ann"), seconds(0));  // a new window, one event
  t.Add("ann");
  t.Add("ann");
  EXPECT_GT(t.Blocked("ann"), seconds(0));
  t.Clear("ann");
  EXPECT_EQ(t.Blocked("ann"), seconds(0));
}

TEST(Throttle, InventedKeysCannotGrowTheTable) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Throttle t(1, minutes(15), [&] { return now; }, 4);
  t.Add("victim");
  for (int i = 0; i < 3; ++i) {
    now += seconds(1);
    t.Add("filler" + std::to_string(i));
  }
  EXPECT_GT(t.Blocked("victim"), seconds(0));
  // A fifth key pushes out the oldest window, not the newest.
  now += seconds(1);
  t.Add("filler3");
  EXPECT_EQ(t.Blocked("victim"), seconds(0));
  EXPECT_GT(t.Blocked("filler3"), seconds(0));
  EXPECT_GT(t.Blocked("filler0"), seconds(0));
}

TEST(ThrottleClientAddress, BelievesProxyHeadersFromThisHostOnly) {
  struct Case {
    std::string remote, real_ip, forwarded, want;
  } cases[] = {
      {"203.0.113.5:4000", "", "", "203.0.113.5"},
      {"203.0.113.5:4000", "10.0.0.1", "10.0.0.2", "203.0.113.5"},  // not a proxy of ours
      {"127.0.0.1:4000", "", "", "127.0.0.1"},
      {"127.0.0.1:4000", "10.0.0.1", "10.0.0.2", "10.0.0.1"},
      {"127.0.0.1:4000", "", "1.1.1.1, 10.0.0.2", "10.0.0.2"},  // the hop our proxy saw
      {"[::1]:4000", "", "10.0.0.3", "10.0.0.3"},
      {"[2001:db8::1]:4000", "10.0.0.1", "", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.real_ip + " " + c.forwarded);
    web::Request req;
    req.remote_addr = c.remote;
    if (!c.real_ip.empty()) req.header.Set("X-Real-IP", c.real_ip);
    if (!c.forwarded.empty()) req.header.Set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(ThrottleClientAddress(req), c.want);
  }
}

}  // namespace
}  // namespace actions
