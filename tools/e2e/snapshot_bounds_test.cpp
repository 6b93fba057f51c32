// End-to-end test of the bound on a connected cluster's snapshot polls, with
// the built console on SQLite under its default bounds: clusters that
// register themselves with a small snapshot and then answer every poll with
// bytes without end are cut short at a bound drawn from their own
// snapshots, the log says so, and a real cluster's snapshots keep loading
// and its screens answer meanwhile.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dravenite/meta/data.h"
#include "e2e/flood_peer.h"
#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

// The smallest meta data of a cluster: its ID and index 1, nothing else.
std::string FirstSnapshot(std::uint64_t cluster_id) {
  dravenite::meta::Data d;
  d.Term = 1;
  d.Index = 1;
  d.ClusterID = cluster_id;
  auto bytes = d.MarshalBinary();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

TEST(SnapshotBounds, AClusterThatFloodsItsPollsIsCutShortAtItsOwnBound) {
  SignedIn s;
  // Nobody claims the flooding clusters: their polls take turns on the
  // shared threads, here often.
  ASSERT_NO_FATAL_FAILURE(s.Start("[clusters]\nunclaimed-poll-interval = \"10ms\"\n"));
  Browser& b = *s.b;

  struct Flooder {
    std::uint64_t id;
    std::string snapshot;
    std::unique_ptr<FloodPeer> peer;
  };
  std::vector<Flooder> flooders;
  for (std::uint64_t id : {7301u, 7302u, 7303u}) {
    std::string snapshot = FirstSnapshot(id);
    flooders.push_back({id, snapshot, std::make_unique<FloodPeer>(snapshot)});
  }
  for (const auto& f : flooders) {
    Reply r = b.PostJSON("/api/v1/products", json{{"cluster_id", std::to_string(f.id)},
                                                  {"node_id", "1"},
                                                  {"host", f.peer->url()},
                                                  {"name", "meta"},
                                                  {"version", "1"}}
                                                 .dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Each cluster's polls stop at twice its snapshot and 4 MiB more (the
  // default headroom), far below the 256 MiB any snapshot may hold: two
  // polls of each have ended, and none was handed more than that bound and
  // what the sockets' buffers hold.
  for (const auto& f : flooders) {
    SCOPED_TRACE(f.peer->addr());
    ASSERT_TRUE(base::testing::Eventually([&] { return f.peer->floods_ended() >= 2; })) << s.console->Log();
    EXPECT_LT(f.peer->most_flooded(), std::size_t{32} << 20);
    const std::size_t bound = 2 * f.snapshot.size() + (std::size_t{4} << 20);
    const std::string failure = fmt::format(
        "failure getting snapshot from {0}: Get \"http://{0}?index=1\": reply body larger than {1} bytes: this "
        "cluster's snapshots have been at most {2} bytes, and a poll reads at most twice that and 4194304 bytes "
        "more",
        f.peer->addr(), bound, f.snapshot.size());
    EXPECT_TRUE(base::testing::Eventually([&] { return s.console->Log().find(failure) != std::string::npos; }))
        << failure << "\n"
        << Tail(s.console->Log());
  }

  // Meanwhile the real cluster's screens answer and its snapshots keep
  // loading: a database made through the console is answered once the
  // console's copy of the meta data shows it, and so is one the cluster
  // made itself.
  const std::string id = Id(*s.cluster);
  Reply made = b.PostForm("/api/int/v1/databases", "cluster_id=" + id +
                                                       "&name=grown&retention-policy=week&duration=168h"
                                                       "&replication-factor=1");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(b.Get("/api/int/v1/" + id + "/databases/grown").status, 200);
  ASSERT_TRUE(s.cluster->state().Change([](simcluster::Data& d) { return d.CreateDatabase("grown_by_the_cluster"); }));
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return b.Get("/api/int/v1/" + id + "/databases/grown_by_the_cluster").status == 200; }));
  Reply list = b.Get("/api/int/v1/clusters", "application/json");
  EXPECT_EQ(list.status, 200) << list.body;
  for (const auto& f : flooders) EXPECT_NE(list.body.find(std::to_string(f.id)), std::string::npos) << list.body;
  EXPECT_TRUE(s.console->Running()) << s.console->Log();
}

}  // namespace
}  // namespace e2e
