// End-to-end tests of what a registration may hold, with the built console
// on SQLite and the simulated cluster: a registration ends within the
// registration time-out however slowly its node answers the role requests,
// one client address cannot take every registration place, a flood from a
// few addresses cannot keep a new cluster from registering, and a stored
// cluster an administrator links after a restart connects at once, whatever
// waits on the threads shared by unclaimed clusters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/black_hole.h"
#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr auto kLimit = base::testing::kTestWaitLimit;

// The loopback address meta node 0 of `cluster` listens on, without port.
std::string NodeIP(simcluster::Cluster& cluster) {
  const std::string addr = cluster.meta(0).addr();
  return addr.substr(0, addr.rfind(':'));
}

// Meta node 0's registration of `cluster`, sent from `source`.
Reply RegisterFrom(const Console& console, simcluster::Cluster& cluster, const std::string& source) {
  Browser b(console.url(), 120);
  b.set_source(source);
  return b.PostJSON("/api/v1/products", cluster.RegistrationBody(0));
}

// The node holds every role request: the registration is answered within
// its time-out all the same (it used to wait 5 s for each of thirty), and
// the role requests are sent in the background once the node answers.
TEST(RegistrationTime, SlowRoleRepliesEndWithTheRegistrationTimeOut) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"2s\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  cluster->meta(0).HangPath("/role");
  const Reply r = RegisterFrom(console, *cluster, NodeIP(*cluster));
  EXPECT_EQ(r.status, 201) << r.body << r.error;
  cluster->meta(0).Resume();
  // All thirty are sent in the background (after the one the time-out cut,
  // if one had gone by then).
  EXPECT_TRUE(Eventually([&] {
    return console.Log().find("Cluster " + Id(*cluster) + ": the default role requests were sent") !=
           std::string::npos;
  })) << console.Log();
  EXPECT_GE(cluster->meta(0).hits("/role"), 30) << console.Log();
  const Reply list = Browser(console.url()).Get("/api/int/v1/clusters");
  EXPECT_THAT(list.body, HasSubstr("\"" + Id(*cluster) + "\"")) << list.body;
}

// With two registration places, one address holds one: its second
// registration is refused at once while the first waits on its node, and a
// registration from another address goes through meanwhile.
TEST(RegistrationTime, OneAddressCannotTakeEveryRegistrationPlace) {
  auto held = StartCluster(1);
  auto second = StartCluster(1);
  auto other = StartCluster(1);
  ASSERT_TRUE(held && second && other);
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"10m\"\nregistrations = 2\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  const std::string from = NodeIP(*held);
  held->meta(0).Hang();
  Reply first;
  std::thread waiting([&] { first = RegisterFrom(console, *held, from); });
  ASSERT_TRUE(Eventually([&] { return held->meta(0).hits("/") > 0; }));

  const Reply refused = RegisterFrom(console, *second, from);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("too many registrations from this address are waiting for their clusters"));
  const Reply through = RegisterFrom(console, *other, NodeIP(*other));
  EXPECT_EQ(through.status, 201) << through.body;

  held->meta(0).Resume();
  waiting.join();
  EXPECT_EQ(first.status, 201) << first.body << first.error;
  // The place is free again.
  const Reply again = RegisterFrom(console, *second, from);
  EXPECT_EQ(again.status, 201) << again.body;
}

// Three addresses flood the two registration places, two registrations
// each at once and back to back, with new clusters whose meta node never
// answers. A cluster registering from an address of its own, trying again
// while it is refused, is answered 201 while the flood goes on: a place
// given back goes to the waiting address that holds none and was never
// handed one, before the flooding addresses. (It used to be refused 503 at
// once while the flood held every place.)
TEST(RegistrationTime, ANewAddressRegistersWhileAFloodHoldsEveryPlace) {
  BlackHole hole;
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"3s\"\nregistrations = 2\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> next_id{std::uint64_t{1} << 40};
  std::atomic<int> flood_refused{0};
  std::vector<std::thread> flood;
  for (int a = 1; a <= 3; ++a) {
    for (int k = 0; k < 2; ++k) {
      flood.emplace_back([&, a] {
        Browser b(console.url(), 120);
        b.set_source("127.0.9." + std::to_string(a));
        while (!stop) {
          const json body = {{"cluster_id", std::to_string(next_id++)},
                             {"node_id", "1"},
                             {"host", hole.url()},
                             {"name", "meta"},
                             {"version", "1"}};
          if (b.PostJSON("/api/v1/products", body.dump()).status == 503) ++flood_refused;
        }
      });
    }
  }
  // The flood holds both places, was handed them again, and is refused
  // beyond them.
  const bool flooding = Eventually([&] { return hole.accepted() >= 4 && flood_refused.load() > 0; });
  Reply r;
  int tries = 0;
  if (flooding) {
    const std::string from = NodeIP(*cluster);
    (void)Eventually([&] {
      ++tries;
      r = RegisterFrom(console, *cluster, from);
      return r.status != 503 && r.status != 500;
    });
  }
  const bool flooded_throughout = !stop.load() && flood_refused.load() > 0;
  stop = true;
  for (auto& t : flood) t.join();
  ASSERT_TRUE(flooding) << hole.accepted() << " " << console.Log();
  EXPECT_TRUE(flooded_throughout);
  EXPECT_EQ(r.status, 201) << tries << " tries: " << r.body << r.error;
  const Reply list = Browser(console.url()).Get("/api/int/v1/clusters");
  EXPECT_THAT(list.body, HasSubstr("\"" + Id(*cluster) + "\"")) << list.body;
}

// After a restart, the stored clusters nobody has claimed are tried on the
// one shared thread, and the first, whose nodes are stopped, holds it for
// its whole registration time-out; the healthy cluster stored after them
// connects as soon as an administrator links himself to it.
TEST(RegistrationTime, ALinkedStoredClusterConnectsAtOnceAfterARestart) {
  std::vector<std::unique_ptr<simcluster::Cluster>> stopped;
  for (int i = 0; i < 2; ++i) {
    stopped.push_back(StartCluster(1));
    ASSERT_TRUE(stopped.back());
  }
  auto healthy = StartCluster(1);
  ASSERT_TRUE(healthy);
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"10m\"\nunclaimed-poll-threads = 1\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  for (auto& c : stopped) ASSERT_FALSE(c->Register(console.url(), kLimit)) << console.Log();
  ASSERT_FALSE(healthy->Register(console.url(), kLimit)) << console.Log();
  {
    Browser b(console.url());
    ASSERT_EQ(b.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  }
  console.Stop();
  for (auto& c : stopped) c->Stop();
  ASSERT_TRUE(console.Start());

  Browser b(console.url());
  ASSERT_EQ(b.PostForm("/auth", kSignIn).status, 302);
  const Reply me = b.Get("/api/int/v1/me", "application/json");
  ASSERT_EQ(me.status, 200) << me.body;
  const std::int64_t my_id = json::parse(me.body).value("id", std::int64_t{0});
  const std::string id = Id(*healthy);
  const Reply users = b.Get("/api/int/v1/clusters/" + id + "/cluster_users?name=root", "application/json");
  ASSERT_EQ(users.status, 503) << "the shared thread is to be held: " << users.body;
  const Reply linked = b.PostJSON("/api/int/v1/clusters/" + id + "/user_links",
                                  json{{"user_id", my_id}, {"cluster_id", id}, {"cluster_user", "root"}}.dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  Reply asked;
  EXPECT_TRUE(Eventually([&] {
    asked = b.Get("/api/int/v1/clusters/" + id + "/cluster_users?name=root", "application/json");
    return asked.status != 503;
  })) << asked.status << " " << asked.body << console.Log();
  EXPECT_EQ(asked.status, 404) << asked.body;  // connected: the cluster has no such user
  EXPECT_THAT(console.Log(), HasSubstr("Cluster " + id + " was claimed: trying to connect it on a thread of its own"));
}

}  // namespace
}  // namespace e2e
