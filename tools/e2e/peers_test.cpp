// End-to-end tests of the built console with peers that misbehave: meta
// nodes that refuse or never answer a registration, a node that claims a
// registered cluster, a cluster that joins a node or moves, and many
// requests that wait on peers at once while the console keeps answering.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/black_hole.h"
#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr auto kLimit = base::testing::kTestWaitLimit;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

std::string Registration(const std::string& cluster_id, const std::string& node_id, const std::string& host) {
  return json{{"cluster_id", cluster_id}, {"node_id", node_id}, {"host", host}, {"name", "meta"},
              {"version", "1.0.0-sim"}}
      .dump();
}

bool Listed(Browser& b, const std::string& cluster_id) {
  Reply r = b.Get("/api/int/v1/clusters");
  return r.status == 200 && r.body.find("\"" + cluster_id + "\"") != std::string::npos;
}

// A registration whose meta node refuses connections, and one whose node
// accepts and never answers, are both answered within the registration time
// limit with an error that names only the address sent, and store nothing.
TEST(Peers, RegistrationOfAnUnreachableNodeIsAnsweredAndStoresNothing) {
  BlackHole hole;
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"300ms\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url(), 120);

  struct Case {
    const char* name;
    std::string host;
  };
  for (const Case& c : {Case{"refusing", "http://127.0.0.1:9"}, Case{"black hole", hole.url()}}) {
    SCOPED_TRACE(c.name);
    Reply r = b.PostJSON("/api/v1/products", Registration("4242", "1", c.host));
    EXPECT_EQ(r.status, 500) << r.error << r.body;
    EXPECT_EQ(Parse(r).value("error", ""), "the meta node at " + c.host + " could not be reached") << r.body;
    EXPECT_FALSE(Listed(b, "4242"));
  }
  EXPECT_GE(hole.accepted(), 1u);
  EXPECT_TRUE(console.Running());
}

// Two hundred registrations at once, half to a node that never answers and
// half to an address that refuses connections, all allowed to wait: while
// they wait the job list, a page and a signed-in JSON read answer; then every
// registration ends with the error, none stores a row, and none leaves a
// connection to the silent node open.
TEST(Peers, HangingRegistrationsLeaveTheConsoleServing) {
  BlackHole hole;
  const base::RefusingLoopbackPort closed;
  const std::string refusing = "http://127.0.0.1:" + std::to_string(closed.port());
  Console::Options o;
  // Long enough that the registrations still wait while the reads below are
  // made (they are made once every registration to the silent node has
  // reached it), short enough for the test to see them all end. This one
  // address may run them all at once (by default its further requests would
  // wait for a place among its handlers).
  o.extra_toml =
      "[clusters]\nregistration-timeout = \"30s\"\nregistrations = 400\n\n[http]\nmax-handlers-per-address = 256\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url(), 120);
  ASSERT_EQ(admin.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  ASSERT_EQ(admin.PostForm("/auth", kSignIn).status, 302);

  constexpr int kEach = 100;
  struct Sent {
    std::string host;
    Reply reply;
  };
  std::vector<Sent> sent(2 * kEach);
  std::atomic<int> hole_ended{0};
  std::vector<std::thread> registrations;
  for (int i = 0; i < 2 * kEach; i++) {
    sent[i].host = i % 2 == 0 ? hole.url() : refusing;
    registrations.emplace_back([&, i] {
      Browser b(console.url(), 300);
      sent[i].reply = b.PostJSON("/api/v1/products", Registration(std::to_string(5000 + i), "1", sent[i].host));
      if (i % 2 == 0) hole_ended++;
    });
  }
  EXPECT_TRUE(Eventually([&] { return hole.accepted() >= kEach; })) << hole.accepted() << " reached the node";

  Browser visitor(console.url(), 120);
  const Reply jobs = visitor.Get("/api/v1/jobs");
  const Reply page = visitor.Get("/auth/reset");
  const Reply me = admin.Get("/api/int/v1/me");
  const int ended_meanwhile = hole_ended.load();
  EXPECT_EQ(jobs.status, 200) << jobs.error << jobs.body;
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(me.status, 200) << me.error << me.body;
  // The reads were answered while registrations still waited on the node.
  EXPECT_LT(ended_meanwhile, kEach);

  for (auto& t : registrations) t.join();
  for (const Sent& s : sent) {
    EXPECT_EQ(s.reply.status, 500) << s.host << " " << s.reply.error << s.reply.body;
    EXPECT_EQ(Parse(s.reply).value("error", ""), "the meta node at " + s.host + " could not be reached")
        << s.reply.body;
  }
  const Reply clusters = admin.Get("/api/int/v1/clusters");
  EXPECT_EQ(clusters.status, 200) << clusters.body;
  EXPECT_EQ(clusters.body, "[]");
  EXPECT_TRUE(Eventually([&] { return hole.open() == 0; })) << hole.open() << " connections left open";
  EXPECT_TRUE(console.Running());
}

// A registered cluster cannot be taken over by a registration naming an
// address its meta data does not list, also not after a restart; a second
// registration of a listed node answers without calling the cluster; a meta
// node that joins later registers; a cluster that moved to new addresses is
// deleted by the administrator and registers again.
TEST(Peers, RegisteredClusterAcceptsOnlyItsOwnMetaNodes) {
  auto cluster = StartCluster(2);
  ASSERT_TRUE(cluster);
  BlackHole impostor;
  Console::Options o;
  // A registration that dialled a node which never answers would wait this long.
  o.extra_toml = "[clusters]\nregistration-timeout = \"10m\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url(), 120);
  ASSERT_FALSE(cluster->Register(console.url(), kLimit)) << console.Log();
  const std::string id = Id(*cluster);
  ASSERT_TRUE(Listed(b, id));

  // The takeover: the cluster's ID and a node ID with the impostor's address.
  Reply takeover = b.PostJSON("/api/v1/products", Registration(id, "1", impostor.url()));
  EXPECT_EQ(takeover.status, 409) << takeover.body;
  EXPECT_NE(Parse(takeover).value("error", "").find("does not list this meta node"), std::string::npos)
      << takeover.body;
  Reply other_node = b.PostJSON("/api/v1/products", Registration(id, "99", impostor.url()));
  EXPECT_EQ(other_node.status, 409) << other_node.body;

  // A listed node registers again while it hangs: answered without a call.
  cluster->meta(1).Hang();
  Reply again = b.PostJSON("/api/v1/products", cluster->RegistrationBody(1));
  EXPECT_EQ(again.status, 201) << again.error << again.body;
  cluster->meta(1).Resume();

  // After a restart the console talks to the real meta nodes only.
  console.Stop();
  ASSERT_TRUE(console.Start());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *cluster));
  Reply nodes = b.Get("/api/int/v1/clusters/" + id + "/nodes");
  EXPECT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_EQ(impostor.accepted(), 0u);

  // A meta node that joins the cluster registers once the console's copy of
  // the meta data lists it.
  auto joined = cluster->AddMeta();
  ASSERT_TRUE(joined) << joined.error().Text();
  Reply added;
  Browser from_joined(console.url(), 120);  // a change of the cluster comes from its node
  const std::string joined_addr = cluster->meta(*joined).addr();
  from_joined.set_source(joined_addr.substr(0, joined_addr.rfind(':')));
  EXPECT_TRUE(Eventually([&] {
    added = from_joined.PostJSON("/api/v1/products", cluster->RegistrationBody(*joined));
    return added.status == 201;
  })) << added.status << " " << added.body;

  // The cluster moves: same ID, all-new addresses. Refused until the
  // administrator deletes it; then its nodes register from the new place.
  simcluster::ClusterOptions moved_options;
  moved_options.secret = kSecret;
  moved_options.cluster_id = cluster->id();
  moved_options.meta_nodes = 1;
  cluster->Stop();
  auto moved = simcluster::Cluster::Start(moved_options);
  ASSERT_TRUE(moved) << moved.error().Text();
  Browser from_moved(console.url(), 120);  // the moved node itself
  const std::string moved_addr = (*moved)->meta(0).addr();
  from_moved.set_source(moved_addr.substr(0, moved_addr.rfind(':')));
  Reply refused = from_moved.PostJSON("/api/v1/products", (*moved)->RegistrationBody(0));
  EXPECT_EQ(refused.status, 409) << refused.body;
  Reply deleted = b.Do("DELETE", "/clusters/" + id, "", "application/x-www-form-urlencoded",
                       {"Origin: " + console.url()});
  EXPECT_EQ(deleted.status, 301) << deleted.body;
  ASSERT_FALSE((*moved)->Register(console.url(), kLimit)) << console.Log();
  Reply moved_nodes = b.Get("/api/int/v1/clusters/" + id + "/nodes");
  EXPECT_EQ(moved_nodes.status, 200) << moved_nodes.body;
  EXPECT_NE(moved_nodes.body.find((*moved)->network() + "."), std::string::npos) << moved_nodes.body;
  EXPECT_TRUE(console.Running());
}


// With its first meta node paused, the console keeps its copy of the
// cluster's meta data up to date through the other meta node, and the
// console keeps answering.
TEST(Peers, PausedMetaNodeIsReplacedByAnotherOfTheCluster) {
  auto cluster = StartCluster(2);
  ASSERT_TRUE(cluster);
  Console::Options o = WithCluster(*cluster);
  o.extra_toml = "[clusters]\npoll-timeout = \"500ms\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url(), 120);
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *cluster));

  cluster->meta(1).set_hold(std::chrono::milliseconds(50));  // answers well within the poll limit
  cluster->meta(0).Hang();
  const int before = cluster->meta(1).hits("/");
  // Two answered polls from the second node: the console turned to it.
  EXPECT_TRUE(Eventually([&] { return cluster->meta(1).hits("/") >= before + 2; })) << console.Log();
  Reply me = b.Get("/api/int/v1/me");
  EXPECT_EQ(me.status, 200) << me.body;
  Reply jobs = b.Get("/api/v1/jobs");
  EXPECT_EQ(jobs.status, 200) << jobs.body;
  cluster->meta(0).Resume();
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
