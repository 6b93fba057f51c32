// Identical registrations of a new cluster at the same moment, through the
// built console on each store (SQLite, PostgreSQL, MariaDB): a node whose
// first snapshot is slow asks again while its first attempts still wait,
// and every attempt is answered 201 with the one row stored for the node.
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"

namespace e2e {
namespace {

using nlohmann::json;

class SimultaneousRegistrations : public ::testing::TestWithParam<StoreChoice> {};

// Each answer names the row it stored or found: one id for all six means
// one row, stored by one of them (before, each insert that won answered its
// own row, and the rest were refused with 422).
TEST_P(SimultaneousRegistrations, StoreOneRowAndAnswerEachWithIt) {
  constexpr int kAttempts = 6;
  simcluster::ClusterOptions co;
  co.secret = kSecret;
  co.meta_nodes = 1;
  co.first_snapshot_delay = std::chrono::milliseconds(500);
  auto cluster = simcluster::Cluster::Start(co);
  ASSERT_TRUE(cluster) << cluster.error().Text();
  StoreServer server;
  Console::Options o;
  ASSERT_NO_FATAL_FAILURE(StartStore(GetParam(), server, o));
  if (IsSkipped()) return;
  Console console(o);
  ASSERT_TRUE(console.Start());

  const std::string addr = (*cluster)->meta(0).addr();
  const std::string body = (*cluster)->RegistrationBody(0);
  std::vector<Reply> replies(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      Browser node(console.url());
      node.set_source(addr.substr(0, addr.rfind(':')));
      replies[i] = node.PostJSON("/api/v1/products", body);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> ids;
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 201) << r.body;
    const json j = json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("id")) ids.insert(j["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), 1u) << console.Log();

  // A later attempt is a repeat of the same row.
  Browser node(console.url());
  node.set_source(addr.substr(0, addr.rfind(':')));
  const Reply again = node.PostJSON("/api/v1/products", body);
  EXPECT_EQ(again.status, 201) << again.body;
  const json j = json::parse(again.body, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.contains("id") && ids.count(j["id"].get<std::int64_t>()) == 1) << again.body;
}

INSTANTIATE_TEST_SUITE_P(Stores, SimultaneousRegistrations, ::testing::ValuesIn(kEveryStore),
                         [](const ::testing::TestParamInfo<StoreChoice>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
