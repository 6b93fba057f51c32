// End-to-end tests of rebalances that overlap: many asked for at once, and
// one asked for while an earlier one's copies are still under way. Each
// shard copy is queued once, and no copy is planned to a node that already
// holds the shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

// How often `what` starts a line of the console's log.
std::size_t Lines(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// The value of the answer header `name`, or empty.
std::string Header(const Reply& r, const std::string& name) {
  const std::string key = "\n" + name + ": ";
  const std::size_t at = ("\n" + r.headers).find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() - 1;
  return r.headers.substr(from, r.headers.find_first_of("\r\n", from) - from);
}

// Many rebalances of one cluster at once (a button pressed again and again,
// several users): every copy they plan is queued once, so the queue holds
// one job per copy and not one per request.
TEST(EndToEnd, ConcurrentRebalancesQueueEachCopyOnce) {
  SignedIn s;
  ASSERT_TRUE(s.cluster);
  // The first copy stays under way for the whole test, so that no plan is
  // made on a placement a finished copy changed.
  s.cluster->state().set_copy_rounds(1 << 30);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Console& console = *s.console;
  const Reply in = Browser(console.url()).PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302);
  const std::string cookie = SessionCookieHeader(in);
  const std::string path = "/clusters/" + Id(*s.cluster) + "/rebalance";

  constexpr int kRequests = 60;
  std::vector<Reply> replies(kRequests);
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&, i] { replies[i] = Browser(console.url(), 60).Do("POST", path, "", "", {cookie}); });
  }
  for (auto& t : requests) t.join();
  std::size_t planned = 0, largest = 0;
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    const std::size_t n = std::strtoul(Header(r, "Rebalance-Jobs").c_str(), nullptr, 10);
    planned += n;
    largest = std::max(largest, n);
  }
  ASSERT_GT(largest, 0u);
  // Each request's jobs reach the queue after its answer: wait until every
  // planned job was either taken or left out.
  auto handled = [&] { return Lines(console.Log(), "Initializing job:") + Lines(console.Log(), "Already queued:"); };
  ASSERT_TRUE(Eventually([&] { return handled() >= planned; })) << handled() << " of " << planned << "\n"
                                                                 << console.Log();

  // The queue took one plan's copies, each once: requests planned at the
  // same moment planned the same copies, and later ones found them queued.
  const std::string log = console.Log();
  std::set<std::pair<std::string, std::string>> copies;  // shard, destination
  std::size_t queued = 0;
  static const std::regex kQueued("Initializing job: Copying shard (\\d+) from \\S+ to (\\S+)");
  for (std::sregex_iterator m(log.begin(), log.end(), kQueued), end; m != end; ++m) {
    copies.emplace((*m)[1], (*m)[2]);
    ++queued;
  }
  EXPECT_EQ(queued, largest) << log;
  EXPECT_EQ(copies.size(), queued) << log;
  // A job is logged as it is initialised, before it joins the list: wait
  // for the list to hold every one but the running one, which is not listed.
  Reply jobs;
  EXPECT_TRUE(Eventually([&] {
    jobs = s.b->Get("/api/v1/jobs");
    return jobs.status == 200 && json::parse(jobs.body).size() + 1 >= queued;
  })) << jobs.body;
  ASSERT_EQ(jobs.status, 200) << jobs.body;
  EXPECT_EQ(json::parse(jobs.body).size() + 1, queued) << jobs.body;
  // The running job was taken from the queue before its copy reaches the
  // cluster: wait for that, then see that no other copy started.
  EXPECT_TRUE(Eventually([&] { return s.cluster->state().copies_started() >= 1; }));
  EXPECT_EQ(s.cluster->state().copies_started(), 1);
  EXPECT_TRUE(console.Running());
}

// A rebalance asked for while an earlier one's moves are under way (one copy
// landed, its source not yet removed) plans on the placement the queued
// moves leave: nothing is left to do, so it queues nothing, and every move
// of the first runs to its end without a refusal from the cluster.
TEST(EndToEnd, ARebalanceDuringAnotherPlansOnWhatTheQueuedCopiesLeave) {
  SignedIn s;
  ASSERT_TRUE(s.cluster);
  simcluster::State& state = s.cluster->state();
  state.set_copy_rounds(0);  // a copy lands at the first status read
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Console& console = *s.console;
  Browser& b = *s.b;
  const std::string path = "/clusters/" + Id(*s.cluster) + "/rebalance";

  Reply first = b.Do("POST", path);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::size_t planned = std::strtoul(Header(first, "Rebalance-Jobs").c_str(), nullptr, 10);
  ASSERT_GT(planned, 1u);
  // The first move's copy lands: the shard has two owners until the
  // console's next status poll finishes the move.
  ASSERT_TRUE(Eventually([&] { return state.copies_started() == 1; })) << console.Log();
  (void)state.CopyStatus();
  ASSERT_GE(state.copies_done(), 1);

  Reply second = b.Do("POST", path);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Header(second, "Rebalance-Jobs"), "0") << console.Log();

  // The first rebalance's moves all run to their end, none refused.
  Reply jobs;
  auto over = [&] {
    if (state.copies_done() < static_cast<int>(planned)) return false;
    jobs = b.Get("/api/v1/jobs");
    return jobs.status == 200 && jobs.body == "[]\n" && Lines(console.Log(), "Finishing job:") == planned;
  };
  EXPECT_TRUE(Eventually(over, 3 * base::testing::kTestWaitLimit))
      << "done " << state.copies_done() << " of " << planned << "\n" << jobs.body << "\n" << console.Log();
  EXPECT_EQ(Lines(console.Log(), "Initializing job:"), planned) << console.Log();
  // No job failed, and the cluster refused no copy or removal.
  const std::string log = console.Log();
  EXPECT_FALSE(std::regex_search(log, std::regex("\\[jobs\\][^\n]*Error"))) << log;
  EXPECT_EQ(Lines(log, "holds no copy"), 0u) << log;
  EXPECT_EQ(Lines(log, "already holds"), 0u) << log;
  EXPECT_EQ(state.copies_started(), static_cast<int>(planned));
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
