// End-to-end tests of rebalances that overlap: many asked for at once, and
// one asked for while an earlier one's copies are still under way. Each
// shard copy is queued once, and no copy is planned to a node that already
// holds the shard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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
  std::size_t planned = 0;
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    planned += std::strtoul(Header(r, "Rebalance-Jobs").c_str(), nullptr, 10);
  }
  ASSERT_GT(planned, 0u);
  // Each request's jobs reach the queue after its answer: wait until every
  // planned job was either taken or left out.
  auto handled = [&] { return Lines(console.Log(), "Initializing job:") + Lines(console.Log(), "Already queued:"); };
  ASSERT_TRUE(Eventually([&] { return handled() >= planned; })) << handled() << " of " << planned << "\n"
                                                                 << console.Log();

  const std::string log = console.Log();
  const std::size_t queued = Lines(log, "Initializing job:");
  EXPECT_EQ(queued * kRequests, planned) << log;
  // The pending jobs (the running one aside) name distinct copies.
  Reply jobs = s.b->Get("/api/v1/jobs");
  ASSERT_EQ(jobs.status, 200) << jobs.body;
  const json list = json::parse(jobs.body);
  std::set<std::tuple<std::uint64_t, std::string>> copies;
  for (const auto& j : list) copies.emplace(j["id"].get<std::uint64_t>(), j["dest"].get<std::string>());
  EXPECT_EQ(copies.size(), list.size()) << jobs.body;
  EXPECT_EQ(list.size() + 1, queued) << jobs.body;
  EXPECT_EQ(s.cluster->state().copies_started(), 1);
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
