// The cluster list (GET /api/int/v1/clusters) of the built console while a
// cluster's meta node does not answer: requests at once share the one call
// that waits on the node, and are answered meanwhile with what the console
// knows of the cluster.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

// The names of the cluster users that the list's entry of `id` holds;
// "null" when it holds none.
std::string ClusterUsers(const Reply& r, const std::string& id) {
  auto list = json::parse(r.body, nullptr, false);
  if (!list.is_array()) return "not a list: " + r.body;
  for (const auto& e : list) {
    if (e.value("cluster_id", "") != id) continue;
    if (e["cluster_users"].is_null()) return "null";
    std::string names;
    for (const auto& u : e["cluster_users"]) names += u.value("name", "") + " ";
    return names;
  }
  return "no entry: " + r.body;
}

TEST(ClusterList, RequestsAtOnceShareOneCallToASilentMetaNode) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  simcluster::MetaNode& node = cluster->meta(0);
  const std::string id = Id(*cluster);
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, id));
  // The same step again goes on once the console's copy of the cluster's
  // meta data holds the cluster user "root".
  const std::string again = json{{"cluster_id", id}, {"username", "root"}, {"password", "root pass"}}.dump();
  Reply repeated;
  ASSERT_TRUE(Eventually([&] {
    repeated = b.PostJSON("/api/v1/setup/cluster_user", again);
    return repeated.status != 503;
  }));
  EXPECT_EQ(repeated.status, 201) << repeated.body;
  ASSERT_EQ(b.PostJSON("/api/v1/setup/admin", AdminBody(id).dump()).status, 201);

  Browser signer(console.url());
  const Reply in = signer.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302) << in.body;
  const std::string cookie = SessionCookieHeader(in);
  auto list = [&] { return Browser(console.url(), 120).Do("GET", "/api/int/v1/clusters", "", "application/json", {cookie}); };

  const Reply before = list();
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(ClusterUsers(before, id), "root ");

  const int calls = node.hits("/user");
  node.Hang();
  Reply held;
  std::atomic<bool> answered{false};
  std::thread first([&] {
    held = list();
    answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return node.hits("/user") > calls || answered.load(); }));
  EXPECT_FALSE(answered.load()) << held.body;

  // Eight lists at once while that call waits on the node: each answers
  // without a call of its own, with the users the console's copy of the
  // cluster's meta data holds (root).
  constexpr int kAtOnce = 8;
  std::vector<Reply> meanwhile(kAtOnce);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAtOnce; i++) askers.emplace_back([&, i] { meanwhile[i] = list(); });
  for (auto& t : askers) t.join();
  for (const Reply& r : meanwhile) {
    EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
    EXPECT_EQ(ClusterUsers(r, id), "root ");
  }
  EXPECT_EQ(node.hits("/user"), calls + 1);
  EXPECT_FALSE(answered.load()) << "the first list waits for the node's answer";

  node.Resume();
  first.join();
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(ClusterUsers(held, id), "root ");
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
