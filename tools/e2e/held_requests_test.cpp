// The built console while many requests wait on a peer that does not answer:
// the threads that serve other connections are not theirs to hold.
#include <atomic>
#include <chrono>
#include <functional>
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

// Sixty-four proxied queries held by a data node that does not answer (more
// than the console has serving threads at start): the job list, a page and a
// signed-in JSON read still answer meanwhile, and every held query gets an
// answer once the node answers again.
TEST(EndToEnd, RequestsHeldByASilentPeerLeaveTheConsoleServing) {
  SignedIn s;
  // Every held query is let through to the node (by default half of them
  // would queue in the console, where the test cannot see them arrive), and
  // this one address may run them all at once (by default its further
  // requests would wait for a place among its handlers).
  ASSERT_NO_FATAL_FAILURE(
      s.Start("[clusters]\ncalls-per-cluster = 64\n\n[http]\nmax-handlers-per-address = 128\n"));
  Console& console = *s.console;
  const std::string id = Id(*s.cluster);

  Browser signer(console.url());
  const Reply in = signer.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302) << in.body;
  const std::string cookie = SessionCookieHeader(in);
  ASSERT_FALSE(cookie.empty()) << in.headers;

  simcluster::DataNode& node = s.cluster->data(0);
  const std::string query =
      "/clusters/" + id + "/proxy?proxy_url=" + Escape("http://" + node.addr() + "/query?q=SHOW DATABASES");
  // The console learns the cluster's data nodes with a first query.
  ASSERT_EQ(Browser(console.url()).Do("GET", query, "", "", {cookie}).status, 200);

  node.set_delay(std::chrono::minutes(10));  // released below, never waited out
  constexpr int kHeld = 64;
  std::vector<Reply> held(kHeld);
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kHeld; i++) {
    askers.emplace_back([&, i] {
      Browser b(console.url(), 300);
      held[i] = b.Do("GET", query, "", "", {cookie});
      answered++;
    });
  }
  // Each query waits at the node, or was turned away by the console (a bound
  // on the calls one cluster may hold is allowed to answer at once).
  const bool all_out = Eventually([&] { return node.waiting() + answered.load() >= kHeld; });
  EXPECT_TRUE(all_out) << node.waiting() << " held, " << answered << " answered";
  EXPECT_GT(node.waiting(), 0);

  Browser fresh(console.url(), 60);
  for (const std::string& path : {std::string("/api/v1/jobs"), "/clusters/" + id + "/overview",
                                  std::string("/api/int/v1/me")}) {
    const Reply r = fresh.Do("GET", path, "", "", {cookie});
    EXPECT_EQ(r.status, 200) << path << " " << r.error << " " << r.body;
  }

  node.set_delay(std::chrono::milliseconds(0));
  for (auto& t : askers) t.join();
  for (const Reply& r : held) {
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_TRUE(r.status == 200 || r.status >= 500) << r.status << " " << r.body;
  }
  EXPECT_EQ(Browser(console.url()).Do("GET", query, "", "", {cookie}).status, 200);
  EXPECT_TRUE(console.Running());
}

// A change the console asks of a cluster: the request, the meta-node path
// where it waits, and its answer once the node answers.
struct ClusterChange {
  std::string what, method, path, body, content_type, node_path;
  long status;
};

// Sends `change` with `asker` while the cluster's meta node does not answer:
// once it waits at the node, every request of `others` (each a store write
// that needs no cluster) must answer while the change still waits, and the
// change answers as usual once the node answers again.
void ExpectOthersServedWhileHeld(simcluster::MetaNode& node, Browser& asker, const ClusterChange& change,
                                 const std::function<void()>& others) {
  SCOPED_TRACE(change.what);
  const int before = node.hits(change.node_path);
  node.Hang();
  Reply held;
  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    held = asker.Do(change.method, change.path, change.body, change.content_type);
    answered = true;
  });
  const bool reached = Eventually([&] { return node.hits(change.node_path) > before || answered.load(); });
  EXPECT_TRUE(reached);
  EXPECT_FALSE(answered.load()) << held.status << " " << held.body;
  if (reached && !answered.load()) {
    others();
    EXPECT_FALSE(answered.load()) << "the change should still wait at the silent node";
  }
  node.Resume();
  waiting.join();
  EXPECT_EQ(held.status, change.status) << held.error << " " << held.body;
}

// A database created on a cluster whose meta node does not answer holds
// neither the store nor its process-wide write lock while it waits there: a
// saved explorer and a sign-in are written and answered meanwhile. (The role
// and user changes wait on the meta nodes' user API, whose own short time
// limit ends their wait; the router tests cover them.)
TEST(EndToEnd, ChangesWaitingOnASilentClusterLeaveTheStoreToOthers) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o = WithCluster(*cluster);
  // The node's silence, not a time limit of the console, ends each wait.
  o.extra_toml = "[clusters]\nrequest-timeout = \"10m\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  simcluster::MetaNode& node = cluster->meta(0);
  const std::string id = Id(*cluster);
  Browser asker(console.url(), 600);
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(asker, *cluster));
  Browser other(console.url(), 60);
  ASSERT_EQ(other.PostForm("/auth", kSignIn).status, 302);

  const std::string policy = "&retention-policy=rp&duration=72h&replication-factor=1";
  const std::vector<ClusterChange> changes = {
      {"database", "POST", "/api/int/v1/databases", "name=held&cluster_id=" + id + policy,
       "application/x-www-form-urlencoded", "/execute", 201},
      {"first database", "POST", "/clusters/" + id + "/signup/create_database", "name=first" + policy,
       "application/x-www-form-urlencoded", "/execute", 302},
  };
  int saved = 0;
  for (const ClusterChange& change : changes) {
    ExpectOthersServedWhileHeld(node, asker, change, [&] {
      const Reply explorer = other.PostJSON(
          "/api/int/v1/explorers",
          nlohmann::json{{"cluster_id", id}, {"name", "e" + std::to_string(++saved)}, {"data", "{}"}}.dump());
      EXPECT_EQ(explorer.status, 201) << explorer.error << " " << explorer.body;
      Browser fresh(console.url(), 60);
      const Reply in = fresh.PostForm("/auth", kSignIn);
      EXPECT_EQ(in.status, 302) << in.error << " " << in.body;
    });
  }
  EXPECT_NE(cluster->state().Snapshot().Database("held"), nullptr);
  EXPECT_NE(cluster->state().Snapshot().Database("first"), nullptr);
  EXPECT_TRUE(console.Running());
}

class HeldOnStoreServer : public ::testing::TestWithParam<StoreKind> {};

// On a store server, requests that wait on a meta node that does not answer
// (twice as many as the store keeps connections) hold no store connection
// meanwhile: all of them reach the node before the first of them gives up
// on it (the role list waits 5 s for it), and the job list, a page and a
// signed-in JSON read answer; each held request then answers that the
// cluster did not answer in time (504).
TEST_P(HeldOnStoreServer, RequestsWaitingOnAClusterLeaveTheStoreToOthers) {
  const StoreKind& k = GetParam();
  if (!fs::exists(k.installed)) GTEST_SKIP() << k.name << " is not installed";
  StoreServer store = k.start();
  ASSERT_FALSE(store.url.empty()) << k.name << " did not start: " << store.why;
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o = WithCluster(*cluster);
  o.db_url = store.url;
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url(), 120);
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *cluster));
  const Reply in = Browser(console.url()).PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302) << in.body;
  const std::string cookie = SessionCookieHeader(in);
  ASSERT_FALSE(cookie.empty()) << in.headers;
  const std::string id = Id(*cluster);
  const std::string roles = "/api/int/v1/clusters/" + id + "/roles";
  ASSERT_EQ(b.Get(roles).status, 200);

  simcluster::MetaNode& meta = cluster->meta(0);
  const int before = meta.hits("/role");
  meta.Hang();
  constexpr int kHeld = 8;
  std::vector<Reply> held(kHeld);
  std::atomic<int> ended{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kHeld; i++) {
    askers.emplace_back([&, i] {
      held[i] = Browser(console.url(), 120).Do("GET", roles, "", "", {cookie});
      ended++;
    });
  }
  // A request that held a store connection while it waited would keep the
  // last ones from reaching the node until the first gave up.
  EXPECT_TRUE(Eventually([&] { return meta.hits("/role") >= before + kHeld; }))
      << meta.hits("/role") - before << " reached the node";
  EXPECT_EQ(ended.load(), 0) << "requests ended before all had reached the node";

  // Meanwhile (how long the three take on a loaded machine is not asked:
  // the held requests may give up first) the others answer.
  Browser fresh(console.url(), 120);
  for (const std::string& path : {std::string("/api/v1/jobs"), "/clusters/" + id + "/overview",
                                  std::string("/api/int/v1/me")}) {
    const Reply r = fresh.Do("GET", path, "", "", {cookie});
    EXPECT_EQ(r.status, 200) << path << " " << r.error << " " << r.body;
  }

  for (auto& t : askers) t.join();
  for (const Reply& r : held) {
    EXPECT_EQ(r.status, 504) << r.error << r.body;
    EXPECT_NE(r.body.find("did not answer in time"), std::string::npos) << r.body;
  }
  meta.Resume();
  EXPECT_EQ(b.Get(roles).status, 200);
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(StoreServers, HeldOnStoreServer, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
