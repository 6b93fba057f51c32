// End-to-end tests of the console and a simulated cluster working together
// after setup: a cluster that announces itself, the internal API walked as
// an administrator, a rebalance carried through to the end, and a data node
// that answers slowly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;
using simcluster::Data;

constexpr auto kLimit = base::testing::kTestWaitLimit;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// Calls `f` with every shard of every database in `d`.
template <typename F>
void EachShard(const Data& d, F f) {
  for (const auto& db : d.Databases)
    for (const auto& rp : db.RetentionPolicies)
      for (const auto& sg : rp.ShardGroups)
        for (const auto& shard : sg.Shards) f(shard);
}

// A console started with no cluster in its configuration learns of one only
// when the cluster's meta nodes register through the products API; setup
// then proceeds against it.
TEST(EndToEnd, ClusterRegistersThroughTheProductsAPI) {
  auto cluster = StartCluster(2);
  ASSERT_TRUE(cluster);
  Console console(Console::Options{});
  ASSERT_TRUE(console.Start());
  Browser b(console.url());

  Reply before = b.Get("/api/int/v1/clusters");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body.find(Id(*cluster)), std::string::npos) << before.body;

  // A registration the console cannot accept is refused with the reason.
  Reply bad = b.PostJSON("/api/v1/products", json{{"cluster_id", Id(*cluster)},
                                                  {"node_id", "1"},
                                                  {"host", "ftp://" + cluster->meta(0).addr()},
                                                  {"name", "meta"},
                                                  {"version", "1.0.0-sim"}}
                                                 .dump());
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_NE(bad.body.find("host"), std::string::npos) << bad.body;

  base::Error err = cluster->Register(console.url(), kLimit);
  ASSERT_FALSE(err) << err.Text() << console.Log();

  Reply listed = b.Get("/api/int/v1/clusters");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(Id(*cluster)), std::string::npos) << listed.body;

  // Registering again (a meta node restarted) changes nothing visible.
  ASSERT_FALSE(cluster->Register(console.url(), kLimit));

  Browser admin(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(admin, *cluster));
  const Data d = cluster->state().Snapshot();
  EXPECT_NE(d.User("root"), nullptr);
  EXPECT_NE(d.Role("Global Admin"), nullptr);
  Reply nodes = admin.Get("/api/int/v1/clusters/" + Id(*cluster) + "/nodes");
  EXPECT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_TRUE(console.Running());
}

// The internal API routes the browser client calls, as a signed-in
// administrator, each answering JSON with what the store and the cluster
// hold; a visitor without a session is refused.
TEST(EndToEnd, InternalAPIOfASignedInAdministrator) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  auto& cluster = s.cluster;
  Console& console = *s.console;
  Browser& b = *s.b;
  const std::string api = "/api/int/v1";
  const std::string cl = api + "/clusters/" + Id(*cluster);

  Browser visitor(console.url());
  for (const std::string& path : {api + "/me", api + "/users", cl + "/nodes"}) {
    Reply refused = visitor.Get(path);
    EXPECT_GE(refused.status, 400) << path;
    EXPECT_LT(refused.status, 500) << path;
  }

  // Reads: each answers 200 with JSON.
  struct Read {
    std::string path, must_hold;
  };
  const std::vector<Read> reads = {
      {api + "/me", "ada@example.com"},
      {api + "/users", "ada@example.com"},
      {api + "/clusters", Id(*cluster)},
      {cl, cluster->data(0).addr()},
      {cl + "/nodes", cluster->data(0).addr()},
      {cl + "/show-shards", "telegraf"},
      {cl + "/users", "root"},
      {cl + "/roles", "Global Admin"},
      {cl + "/user_links", "root"},
      {cl + "/user_links/batch/root", "ada@example.com"},
      {api + "/" + Id(*cluster) + "/databases/telegraf", "autogen"},
  };
  for (const auto& r : reads) {
    Reply got = b.Get(r.path);
    EXPECT_EQ(got.status, 200) << r.path << " " << got.body;
    EXPECT_FALSE(Parse(got).is_discarded()) << r.path << " " << got.body;
    EXPECT_NE(got.body.find(r.must_hold), std::string::npos) << r.path << " " << got.body;
  }

  // One user read by ID.
  json me = Parse(b.Get(api + "/me"));
  ASSERT_TRUE(me.contains("id")) << me.dump();
  const std::string my_id = me["id"].dump();
  Reply one = b.Get(api + "/users/" + my_id);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find("ada@example.com"), std::string::npos) << one.body;
  EXPECT_EQ(b.Get(api + "/users/999999").status, 404);

  // An explorer made, read, renamed, listed and removed.
  Reply made = b.PostJSON(api + "/explorers",
                          json{{"cluster_id", Id(*cluster)}, {"name", "cpu"}, {"data", "{\"q\":1}"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  json e = Parse(made);
  ASSERT_TRUE(e.contains("id")) << made.body;
  const std::string path = api + "/explorers/" + e["id"].dump();
  Reply shown = b.Get(path);
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(Parse(shown)["name"], "cpu") << shown.body;
  Reply renamed = b.Do("PUT", path, json{{"name", "memory"}}.dump(), "application/json");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Parse(b.Get(path))["name"], "memory");
  Reply listed = b.Get(api + "/explorers?cluster_id=" + Id(*cluster));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("memory"), std::string::npos) << listed.body;
  EXPECT_LT(b.Do("DELETE", path).status, 300);
  EXPECT_EQ(b.Get(path).status, 404);
  EXPECT_TRUE(console.Running());
}

// A rebalance started through the console: its moves run in the cluster
// until each copy is done and the source's copy removed. At the end the
// shards are spread evenly, the node that joined late among them, each held
// once, and no copy is left running.
TEST(EndToEnd, RebalanceRunsItsCopiesToTheEnd) {
  SignedIn s;
  auto& cluster = s.cluster;
  ASSERT_TRUE(cluster);
  // Shards held per data node; the node that joined late holds none yet.
  auto held = [&](const Data& d) {
    std::map<std::uint64_t, int> n;
    for (const auto& node : d.DataNodes) n[node.ID] = 0;
    EachShard(d, [&](const auto& shard) {
      for (const auto& o : shard.Owners) ++n[o.NodeID];
    });
    return n;
  };
  const std::uint64_t late = cluster->data(cluster->data_count() - 1).id();
  ASSERT_EQ(held(cluster->state().Snapshot())[late], 0);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Console& console = *s.console;
  Browser& b = *s.b;

  Reply started = b.Do("POST", "/clusters/" + Id(*cluster) + "/rebalance");
  ASSERT_EQ(started.status, 200) << started.body << console.Log();

  // The end: every copy started is done, each shard has one owner again
  // (each move removed its source), the counts differ by at most one, and
  // the console's queue is empty.
  Reply jobs;
  auto finished = [&] {
    const int begun = cluster->state().copies_started();
    if (begun == 0 || cluster->state().copies_done() < begun) return false;
    const Data d = cluster->state().Snapshot();
    bool single = true;
    EachShard(d, [&](const auto& shard) { single = single && shard.Owners.size() == 1; });
    const auto n = held(d);
    const auto [lo, hi] = std::minmax_element(n.begin(), n.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
    if (!single || hi->second - lo->second > 1) return false;
    jobs = b.Get("/api/v1/jobs");
    return jobs.status == 200 && jobs.body == "[]\n";
  };
  EXPECT_TRUE(Eventually(finished, 3 * kLimit))
      << "started " << cluster->state().copies_started() << " done " << cluster->state().copies_done() << "\n"
      << jobs.body << "\n" << console.Log();
  EXPECT_GT(held(cluster->state().Snapshot())[late], 0);
  EXPECT_TRUE(cluster->state().CopyStatus().empty());
  EXPECT_TRUE(console.Running());
}

// A data node that holds its answer: the query through the data proxy waits
// for it, while the console keeps answering every other request, and the
// held query completes once the node answers.
TEST(EndToEnd, SlowDataNodeDoesNotStallTheConsole) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  auto& cluster = s.cluster;
  Console& console = *s.console;
  Browser& b = *s.b;

  simcluster::DataNode& node = cluster->data(0);
  node.set_delay(std::chrono::minutes(10));  // released below, never waited out
  Reply slow;
  std::thread asker([&] {
    Browser other(console.url(), 120);
    ASSERT_EQ(other.PostForm("/auth", kSignIn).status, 302);
    slow = other.Get("/clusters/" + Id(*cluster) + "/proxy?proxy_url=" +
                     Escape("http://" + node.addr() + "/query?q=SHOW DATABASES"));
  });
  EXPECT_TRUE(Eventually([&] { return node.waiting() == 1; }, kLimit));

  // Meanwhile: pages, the internal API, answers from the meta node, and a
  // query to another data node.
  const std::string cl = "/api/int/v1/clusters/" + Id(*cluster);
  for (const std::string& path : {std::string("/api/v1/jobs"), std::string("/api/int/v1/me"), cl + "/nodes",
                                  "/clusters/" + Id(*cluster) + "/overview"}) {
    Reply r = b.Get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
  }
  Reply quick = b.Get("/clusters/" + Id(*cluster) + "/proxy?proxy_url=" +
                      Escape("http://" + cluster->data(1).addr() + "/query?q=SHOW DATABASES"));
  EXPECT_EQ(quick.status, 200) << quick.body;
  EXPECT_EQ(node.waiting(), 1);

  node.set_delay(std::chrono::milliseconds(0));
  asker.join();
  EXPECT_EQ(slow.status, 200) << slow.error << " " << slow.body;
  EXPECT_NE(slow.body.find("telegraf"), std::string::npos) << slow.body;
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
