// Pins the job lists (and, for small clusters, both plans' placements) that a
// whole rebalance produces on generated clusters, against a golden file. Any
// change to the planners must leave these byte for byte as they are.
//
// To rewrite the golden file after an intended change of behaviour, run the
// test with KQ_UPDATE_GOLDEN=1 and review the difference.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/big_cluster_test_util.h"
#include "models/copy_shard_job.h"
#include "models/rebalance.h"
#include "models/rebalance_plan.h"
#include "models/replication_plan.h"
#include "models/shard_fakes_test_util.h"

namespace models {
namespace {

using testing::BigCluster;
using testing::FakeCluster;

const std::string kGoldenPath = std::string(KQ_SOURCE_ROOT) + "/src/models/testdata/shard_plans_golden.txt";

// splitmix64: a small generator whose output is the same everywhere.
struct Rng {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }
};

// A cluster with the awkward cases mixed in: addresses whose byte order
// differs from their numeric order, owners that are not data nodes, a node
// listed twice as owner of one shard, shards listed twice, factors of 0 up
// to more than the nodes, over-replicated shards and IDs at 2^63 and above.
std::shared_ptr<FakeCluster> Mixed(std::uint64_t seed, int nodes, int shards) {
  Rng rng{seed};
  auto c = std::make_shared<FakeCluster>();
  std::vector<std::string> addrs;
  for (int i = 0; i < nodes; ++i) addrs.push_back(fmt::format("node{}:8088", i * 7 % 13 + (i / 13) * 13));
  for (const auto& a : addrs) c->AddDataNode(a);
  std::vector<std::uint64_t> ids;
  for (int s = 0; s < shards; ++s) {
    std::uint64_t id;
    const auto pick = rng.Below(40);
    if (pick == 0 && !ids.empty()) {
      id = ids[rng.Below(ids.size())];  // listed again
    } else if (pick == 1) {
      id = (1ull << 63) + rng.Below(1000);
    } else if (pick == 2) {
      id = ~0ull - rng.Below(1000);
    } else {
      id = 1 + rng.Below(static_cast<std::uint64_t>(shards) * 5);
    }
    ids.push_back(id);
    const auto replica_n = static_cast<std::int64_t>(rng.Below(static_cast<std::uint64_t>(nodes) + 2));
    const auto owner_n = rng.Below(static_cast<std::uint64_t>(replica_n) + 2);
    std::vector<std::string> owners;
    for (std::uint64_t o = 0; o < owner_n; ++o) {
      const auto which = rng.Below(static_cast<std::uint64_t>(nodes) + 1);
      owners.push_back(which == static_cast<std::uint64_t>(nodes) ? "gone:8088" : addrs[which]);
    }
    c->AddShard(id, replica_n, owners);
  }
  return c;
}

std::string Line(const jobs::Job& j) {
  const CopyShardTask t = static_cast<const CopyShardJob&>(j).Task();
  return fmt::format("{} {} {} {} {} {}", t.TrueCopy ? "copy" : "move", t.ShardID, t.Source, t.Dest, t.State,
                     t.ID);
}

// FNV-1a over the lines, each ended by a line feed.
std::uint64_t Digest(const std::vector<std::string>& lines) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& l : lines) {
    for (unsigned char ch : l + "\n") h = (h ^ ch) * 0x100000001b3ull;
  }
  return h;
}

// The whole rebalance of `cluster` in the golden form: every job in order,
// and the text of both plans; large results as a count and a digest.
std::string Render(const std::string& name, const std::shared_ptr<ShardInterrogator>& cluster, NodeOrder order,
                   bool full) {
  std::ostringstream out;
  out << "== " << name << "\n";
  // The two steps one by one, to see both placements.
  auto plan = NewRebalancePlanFromCluster(cluster);
  if (!plan) return out.str() + "error " + plan.error().Text() + "\n";
  plan->Order = order;
  ReplicationPlan replication;
  replication.Before = plan->Before;
  replication.Client = cluster;
  replication.Order = order;
  replication.RestoreRFs();
  plan->Before = replication.After;
  plan->Rebalance();
  const std::string texts = replication.String() + plan->String();

  // The same through the entry point the console uses.
  auto batches = PlanRebalance(cluster, order);
  if (!batches) return out.str() + "error " + batches.error().Text() + "\n";
  std::vector<std::string> lines;
  for (const auto* batch : {&batches->Replication, &batches->Rebalance}) {
    for (const auto& j : *batch) lines.push_back(Line(*j));
  }
  if (full) {
    for (const auto& l : lines) out << l << "\n";
    out << texts;
  } else {
    out << fmt::format("jobs {} {} digest {:016x} plans {:016x}\n", batches->Replication.size(),
                       batches->Rebalance.size(), Digest(lines), Digest({texts}));
  }
  return out.str();
}

std::string RenderAll() {
  std::string out;
  // The worked examples.
  {
    auto c = std::make_shared<FakeCluster>();
    for (const char* n : {"A", "B", "C"}) c->AddDataNode(n);
    c->AddShard(1, 2, {"A", "B"});
    out += Render("factor 2 on A and B, dealt to B and C", c, FixedNodeOrder({"B", "C", "A"}), true);
  }
  const std::vector<std::pair<std::int64_t, std::vector<std::string>>> abc = {
      {3, {"A"}}, {3, {"A", "B"}}, {4, {"A"}}};
  for (const auto& [rf, owners] : abc) {
    auto c = std::make_shared<FakeCluster>();
    for (const char* n : {"A", "B", "C"}) c->AddDataNode(n);
    c->AddShard(1, rf, owners);
    out += Render(fmt::format("factor {} on {} of A B C", rf, owners.size()), c, {}, true);
  }
  {
    auto c = std::make_shared<FakeCluster>();
    for (const char* n : {"node9:8088", "node10:8088", "node11:8088"}) c->AddDataNode(n);
    c->AddShard(5, 2, {"node9:8088", "node10:8088"});
    c->AddShard(6, 1, {"node9:8088"});
    out += Render("first source in byte order", c, FixedNodeOrder({"node11:8088"}), true);
  }
  // Generated clusters.
  out += Render("mixed 7 nodes 60 shards", Mixed(1, 7, 60), {}, true);
  out += Render("mixed 5 nodes 40 shards, own order", Mixed(2, 5, 40),
                FixedNodeOrder({"node2:8088", "unknown:1", "node9:8088", "node2:8088"}), true);
  out += Render("mixed 1 node 10 shards", Mixed(3, 1, 10), {}, true);
  out += Render("mixed 23 nodes 3000 shards", Mixed(4, 23, 3000), {}, false);
  out += Render("mixed 30 nodes 4000 shards, own order", Mixed(5, 30, 4000),
                FixedNodeOrder({"node12:8088", "node1:8088", "node30:8088"}), false);
  // The benchmark's clusters.
  out += Render("crowded 100 nodes 10000 shards", std::make_shared<BigCluster>(100, 10000), {}, false);
  out += Render("crowded 100 nodes 100000 shards", std::make_shared<BigCluster>(100, 100000), {}, false);
  out += Render("crowded 3 nodes 500 shards", std::make_shared<BigCluster>(3, 500), {}, true);
  return out;
}

TEST(ShardPlansGolden, JobListsAndPlacementsAreUnchanged) {
  const std::string got = RenderAll();
  if (const char* update = std::getenv("KQ_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(kGoldenPath, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << kGoldenPath;
  std::stringstream want;
  want << in.rdbuf();
  if (got == want.str()) return;
  // Name the first line that differs rather than printing megabytes.
  std::istringstream a(got), b(want.str());
  std::string la, lb;
  for (int n = 1;; ++n) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    if (la != lb || more_a != more_b) {
      FAIL() << "line " << n << "\n  got:  " << (more_a ? la : "<end>") << "\n  want: " << (more_b ? lb : "<end>");
    }
  }
}

}  // namespace
}  // namespace models
