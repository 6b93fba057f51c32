// End-to-end tests of the bounds on what the console reads from nodes, with
// the built console on SQLite: registrations naming a "meta node" that
// answers 200 and then streams bytes without end fail with an error that
// names the node and the bound, store nothing, and leave the console
// answering; a real cluster still registers under the same bounds, and a
// snapshot is charged what its decoding takes, by the entries it holds.
#include <future>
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

constexpr auto kLimit = base::testing::kTestWaitLimit;

std::string Registration(const std::string& cluster_id, const std::string& host) {
  return json{{"cluster_id", cluster_id}, {"node_id", "1"}, {"host", host}, {"name", "meta"}, {"version", "1"}}
      .dump();
}

// Registrations whose node floods its snapshot reply: one beyond the
// snapshot bound, several beyond the share of the reply budget that
// clusters not registered yet may hold; a real cluster registers after them.
TEST(ReplyBounds, AFloodingNodeFailsItsRegistrationAndTheConsoleGoesOn) {
  FloodPeer flood;
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o;
  o.extra_toml =
      "[clusters]\n"
      "registration-timeout = \"3s\"\n"
      "max-snapshot-bytes = 4194304\n"
      "max-buffered-reply-bytes = 67108864\n"
      "max-unregistered-reply-bytes = 2097152\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  {
    // The share (2 MiB) is smaller than the snapshot bound (4 MiB): every
    // registration stops at the share, however many run at once.
    std::vector<std::future<Reply>> at_once;
    for (int i = 0; i < 4; ++i) {
      at_once.push_back(std::async(std::launch::async, [&, i] {
        Browser b(console.url());
        return b.PostJSON("/api/v1/products", Registration(std::to_string(9100 + i), flood.url()));
      }));
    }
    for (auto& f : at_once) {
      Reply r = f.get();
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.body.find("the console is reading as many replies for new clusters as it may"), std::string::npos)
          << r.body;
      EXPECT_NE(r.body.find(flood.addr()), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("share of the reply budget, 2097152 bytes"), std::string::npos) << r.body;
    }
  }
  ASSERT_TRUE(console.Running()) << console.Log();
  console.Stop();

  o.extra_toml =
      "[clusters]\n"
      "registration-timeout = \"30s\"\n"
      "max-snapshot-bytes = 1048576\n"
      "max-unregistered-reply-bytes = 8388608\n";
  Console bounded(o);
  ASSERT_TRUE(bounded.Start());
  Browser b(bounded.url());
  Reply r = b.PostJSON("/api/v1/products", Registration("9200", flood.url()));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("the meta node's reply is larger than the console reads"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(flood.addr()), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("reply body larger than 1048576 bytes"), std::string::npos) << r.body;

  // Nothing was stored, the console answers, and a real cluster's snapshot
  // fits the same bounds.
  EXPECT_EQ(b.Get("/api/v1/jobs").status, 200);
  Reply list = b.Get("/api/int/v1/clusters", "application/json");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("9200"), std::string::npos) << list.body;
  ASSERT_FALSE(cluster->Register(bounded.url(), kLimit)) << bounded.Log();
  ASSERT_TRUE(bounded.Running()) << bounded.Log();
}

// The meta data of a cluster that lists `users` users with short names and
// nothing else.
std::string UsersSnapshot(std::uint64_t cluster_id, int users) {
  dravenite::meta::Data d;
  d.Term = 1;
  d.Index = 1;
  d.ClusterID = cluster_id;
  for (int i = 0; i < users; ++i) d.Users.push_back({.Name = fmt::format("{:06x}", i), .Hash = "h"});
  auto bytes = d.MarshalBinary();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// Under a share of 64 MiB a snapshot of small users is charged what its
// decoding really takes, many times its size: one of about 2 MB does not
// register, one of about 1 MB does.
TEST(ReplyBounds, ASnapshotOfManySmallEntriesIsChargedWhatItsDecodingTakes) {
  Console::Options o;
  // A refused decoding is tried again until the time-out; the share is
  // set, so that the sizes below stay either side of it.
  o.extra_toml = "[clusters]\nregistration-timeout = \"5s\"\nmax-unregistered-reply-bytes = 67108864\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  const std::string large = UsersSnapshot(9301, 200000);
  ASSERT_GT(large.size(), std::size_t{2000000});
  FloodPeer refused(large);
  Reply r = b.PostJSON("/api/v1/products", Registration("9301", refused.url()));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find(fmt::format("decoding a snapshot of {} bytes takes about", large.size())), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("holds too much of the 67108864 bytes it may"), std::string::npos) << r.body;

  FloodPeer accepted(UsersSnapshot(9302, 90000));
  r = b.PostJSON("/api/v1/products", Registration("9302", accepted.url()));
  EXPECT_EQ(r.status, 201) << r.body << Tail(console.Log());
  ASSERT_TRUE(console.Running()) << console.Log();
}

}  // namespace
}  // namespace e2e
