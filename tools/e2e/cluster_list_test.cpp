// The cluster list (GET /api/int/v1/clusters) of the built console while a
// cluster's meta node does not answer: requests at once share the one call
// that waits on the node, and are answered meanwhile with what the console
// knows of the cluster; and beside clusters nobody has claimed, whose users
// it does not show, one with many users or many small ones.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dravenite/meta/data.h"
#include "e2e/flood_peer.h"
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

// The session cookie of the administrator the set-up made, signed in anew.
std::string AdminCookie(const Console& console) {
  const Reply in = Browser(console.url()).PostForm("/auth", kSignIn);
  EXPECT_EQ(in.status, 302) << in.body;
  return SessionCookieHeader(in);
}

// The cluster list as the holder of `cookie` asks for it, given up after
// `timeout` seconds.
Reply ClusterList(const Console& console, const std::string& cookie, long timeout = 60) {
  return Browser(console.url(), timeout).Do("GET", "/api/int/v1/clusters", "", "application/json", {cookie});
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
  auto list = [&] { return ClusterList(console, cookie, 120); };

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

// The list's call for a cluster's users waits for a place among that
// cluster's calls within the user API's own limit: while a call that does not
// end holds the cluster's one place (a query its data node keeps), the list
// gives up on the users at that limit and answers with "cluster_users" null,
// and the next list answers with the users the console's copy of the
// cluster's meta data holds, both while the held call still waits.
TEST(ClusterList, AnswersInItsBoundWhileTheClustersCallsAreQueued) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start("[clusters]\ncalls-per-cluster = 1\nqueue-per-cluster = 4\n"));
  Console& console = *s.console;
  const std::string id = Id(*s.cluster);
  const std::string cookie = AdminCookie(console);
  // The list's Browser gives up long after the user API's 5 s, long before
  // the held query's 60 s.
  auto list = [&] { return ClusterList(console, cookie, 40); };
  const Reply before = list();
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(ClusterUsers(before, id), "root ");

  simcluster::DataNode& node = s.cluster->data(0);
  const std::string query =
      "/clusters/" + id + "/proxy?proxy_url=" + Escape("http://" + node.addr() + "/query?q=SHOW DATABASES");
  ASSERT_EQ(Browser(console.url()).Do("GET", query, "", "", {cookie}).status, 200);
  node.set_delay(std::chrono::minutes(10));  // released below, never waited out
  Reply held;
  std::atomic<bool> answered{false};
  std::thread holder([&] {
    held = Browser(console.url(), 300).Do("GET", query, "", "", {cookie});
    answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return node.waiting() == 1 || answered.load(); }));
  ASSERT_FALSE(answered.load()) << held.status << " " << held.body;

  const Reply first = list();
  EXPECT_EQ(first.status, 200) << first.error << " " << first.body;
  EXPECT_EQ(ClusterUsers(first, id), "null");
  const Reply next = list();
  EXPECT_EQ(next.status, 200) << next.error << " " << next.body;
  EXPECT_EQ(ClusterUsers(next, id), "root ");
  EXPECT_FALSE(answered.load()) << "the lists answered while the cluster's place was still taken";
  EXPECT_EQ(node.waiting(), 1);

  node.set_delay(std::chrono::milliseconds(0));
  holder.join();
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_TRUE(console.Running());
}

// A cluster that registers itself, and that nobody links, with meta data
// listing many users: the list that every administrator asks for shows its
// entry without users, so its answer does not grow with what that cluster
// sends, and lists at once all answer.
TEST(ClusterList, AnUnclaimedClusterWithManyUsersDoesNotWeighOnTheList) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Console& console = *s.console;
  const std::string id = Id(*s.cluster);
  const std::string cookie = AdminCookie(console);
  auto list = [&] { return ClusterList(console, cookie); };
  const Reply alone = list();
  ASSERT_EQ(alone.status, 200) << alone.body;

  dravenite::meta::Data d;
  d.Term = 1;
  d.Index = 1;
  d.ClusterID = 7401;
  for (int i = 0; i < 50000; i++) {
    dravenite::meta::UserInfo u;
    u.Name = fmt::format("user{:06}", i);
    d.Users.push_back(std::move(u));
  }
  auto snapshot = d.MarshalBinary();
  ASSERT_TRUE(snapshot);
  FloodPeer greedy(*snapshot);
  Reply registered = s.b->PostJSON("/api/v1/products", json{{"cluster_id", "7401"},
                                                            {"node_id", "1"},
                                                            {"host", greedy.url()},
                                                            {"name", "meta"},
                                                            {"version", "1"}}
                                                           .dump());
  ASSERT_EQ(registered.status, 201) << registered.body;

  constexpr int kAtOnce = 10;
  std::vector<Reply> lists(kAtOnce);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAtOnce; i++) askers.emplace_back([&, i] { lists[i] = list(); });
  for (auto& t : askers) t.join();
  for (const Reply& r : lists) {
    ASSERT_EQ(r.status, 200) << r.error << " " << r.body;
    EXPECT_EQ(ClusterUsers(r, "7401"), "null");
    EXPECT_EQ(ClusterUsers(r, id), "root ");
    // The new entry adds its products row and nothing of its users.
    EXPECT_LT(r.body.size(), alone.body.size() + 600) << r.body;
  }
  EXPECT_TRUE(console.Running());
}

// Many small clusters that register themselves, eight at a time (as many as
// one address may have waiting) from one address, and that nobody links:
// each is registered, and every list, twenty at once included, shows each of
// them with "cluster_users" null beside the real cluster with its users.
TEST(ClusterList, ManySelfRegisteredClustersListWithoutUsers) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Console& console = *s.console;
  const std::string id = Id(*s.cluster);
  const std::string cookie = AdminCookie(console);

  constexpr int kClusters = 24;
  constexpr int kAtOnce = 8;
  std::vector<std::unique_ptr<simcluster::Cluster>> small;
  for (int i = 0; i < kClusters; i++) {
    simcluster::ClusterOptions o;
    o.secret = kSecret;
    o.meta_nodes = 1;
    o.data_nodes = 1;
    o.shard_groups = 1;
    o.cluster_id = 7601 + i;
    auto c = simcluster::Cluster::Start(o);
    ASSERT_TRUE(c) << c.error().Text();
    small.push_back(std::move(*c));
  }
  std::vector<Reply> registered(kClusters);
  for (int from = 0; from < kClusters; from += kAtOnce) {
    std::vector<std::thread> senders;
    for (int i = from; i < from + kAtOnce && i < kClusters; i++) {
      senders.emplace_back([&, i] { registered[i] = Browser(console.url(), 60).PostJSON("/api/v1/products", small[i]->RegistrationBody(0)); });
    }
    for (auto& t : senders) t.join();
  }
  for (int i = 0; i < kClusters; i++) EXPECT_EQ(registered[i].status, 201) << i << " " << registered[i].body;

  constexpr int kLists = 20;
  std::vector<Reply> lists(kLists);
  std::vector<std::thread> askers;
  for (int i = 0; i < kLists; i++) {
    askers.emplace_back([&, i] { lists[i] = ClusterList(console, cookie); });
  }
  for (auto& t : askers) t.join();
  for (const Reply& r : lists) {
    ASSERT_EQ(r.status, 200) << r.error << " " << r.body;
    auto list = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << r.body;
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kClusters + 1));
    EXPECT_EQ(ClusterUsers(r, id), "root ");
    for (int i = 0; i < kClusters; i++) EXPECT_EQ(ClusterUsers(r, std::to_string(7601 + i)), "null") << i;
  }
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
