#include "simcluster/retry_notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace simcluster {
namespace {

using std::chrono::milliseconds;

// Attempts every half second for a minute and a half: the first failure is
// said at once, then one line per 30 s, each with the attempts so far and
// the latest failure.
TEST(RetryNotice, SaysTheFirstFailureAtOnceThenNowAndThen) {
  RetryNotice notice("http://localhost:3000", std::chrono::seconds(30));
  const RetryNotice::Clock::time_point start{};
  std::vector<std::string> said;
  for (int i = 0; i <= 180; ++i) {
    const std::string failure = i < 100 ? "Couldn't connect to server" : "503 Service Unavailable";
    if (auto line = notice.Failed(failure, start + milliseconds(500) * i)) said.push_back(*line);
  }
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[0],
            "kq-simcluster: cannot register with the console at http://localhost:3000: Couldn't connect to server; "
            "asking again until it answers");
  EXPECT_EQ(said[1],
            "kq-simcluster: still cannot register with the console at http://localhost:3000 (61 attempts so far): "
            "Couldn't connect to server");
  EXPECT_EQ(said[2],
            "kq-simcluster: still cannot register with the console at http://localhost:3000 (121 attempts so far): "
            "503 Service Unavailable");
  EXPECT_EQ(said[3],
            "kq-simcluster: still cannot register with the console at http://localhost:3000 (181 attempts so far): "
            "503 Service Unavailable");
}

}  // namespace
}  // namespace simcluster
