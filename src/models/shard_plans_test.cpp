/*
 * Checks shard planning from reading a cluster to queueing the resulting jobs. A test typically
 * fills a FakeCluster, reads its placement with NewRebalancePlanFromCluster, runs RestoreRFs or
 * Rebalance, and compares the new placement and its jobs with expected values in short text form.
 * The later tests go through PlanRebalance, which returns a replication batch and a rebalance
 * batch, and hand these to a job queue that is never opened, so jobs stay pending and can be
 * counted. Those queue tests also read the stored tasks back from a database, once per SQL
 * dialect.
 */
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/service.h"
#include "models/copy_shard_job.h"
#include "models/mapper.h"
#include "models/rebalance.h"
#include "models/rebalance_plan.h"
#include "models/replication_plan.h"
#include "models/shard_distribution.h"
#include "models/shard_fakes_test_util.h"
#include "models/store_test_util.h"

namespace models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::FakeCluster;

// "src->dst" (copy) or "src=>dst" (move) for each task, with the shard ID.
std::vector<std::string> Describe(const std::vector<std::shared_ptr<jobs::Job>>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) {
    // The unchecked cast holds as long as the plans produce nothing but CopyShardJob.
    auto t = static_cast<const CopyShardJob&>(*j).Task();
    out.push_back(fmt::format("{} {}{}{}", t.ShardID, t.Source, t.TrueCopy ? "->" : "=>", t.Dest));
  }
  return out;
}

// Node -> shard IDs it holds, in list order.
std::map<std::string, std::vector<std::string>> Holdings(const ShardDistribution& d) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [node, infos] : d.Nodes) {
    // Looked up before the inner loop so that a node without copies still appears, with an empty
    // list. Expected maps therefore tell an empty node from an absent one.
    auto& ids = out[node];
    for (const auto& s : infos) ids.push_back(s.ID);
  }
  return out;
}

// Starts with nodes and no shards; tests add shards afterwards, and may change owners or set
// errors between two plans.
std::shared_ptr<FakeCluster> Cluster(const std::vector<std::string>& nodes) {
  auto c = std::make_shared<FakeCluster>();
  for (const auto& n : nodes) c->AddDataNode(n);
  return c;
}

TEST(ShardPlans, ReadsThePlacementFromTheCluster) {
  auto c = Cluster({"A", "B", "C"});
  // This ID is 2^63 + 5, too large for a signed 64-bit number. Factor 3 minus two owners gives
  // DegFreedom 1, which sorts it behind shards 2 and 4 on A.
  c->AddShard(9223372036854775813ull, 3, {"B", "A"});
  // The unknown owner still counts: factor 2 minus two owners is DegFreedom 0, and the address
  // gets its own entry in the placement.
  c->AddShard(4, 2, {"A", "gone:8088"});  // an owner that is not a data node
  c->AddShard(2, 1, {"A"});
  auto plan = NewRebalancePlanFromCluster(c);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->Client, c);
  EXPECT_TRUE(plan->After.empty());
  // Sorted by DegFreedom, then ID; the big ID keeps its unsigned value.
  EXPECT_EQ(plan->Before.Nodes.at("A"),
            (ShardInfos{{"2", 0, 0, 1}, {"4", 0, 0, 2}, {"9223372036854775813", 0, 1, 3}}));
  EXPECT_EQ(plan->Before.Nodes.at("B"), (ShardInfos{{"9223372036854775813", 0, 1, 3}}));
  // A data node without shards must be present with an empty list, or the planners could not
  // choose it as a destination.
  EXPECT_THAT(plan->Before.Nodes.at("C"), IsEmpty());
  EXPECT_EQ(plan->Before.Nodes.at("gone:8088"), (ShardInfos{{"4", 0, 0, 2}}));

  // Either failing read must end planning with the cluster's own error, not a partial plan. The
  // shard list fails alone first, then both reads fail.
  const base::Error down = base::Error::New("cluster is empty");
  c->show_shards_err = down;
  EXPECT_EQ(NewRebalancePlanFromCluster(c).error(), down);
  c->show_cluster_err = down;
  EXPECT_EQ(NewRebalancePlanFromCluster(c).error(), down);
  // A null client is reported as an error.
  EXPECT_FALSE(NewRebalancePlanFromCluster(nullptr).has_value());
}

TEST(ShardPlans, RestoresReplicationFactors) {
  struct Case {
    const char* name;
    std::int64_t replica_n;
    std::vector<std::string> owners;
    std::map<std::string, std::vector<std::string>> after;
    std::vector<std::string> jobs;
  };
  // Missing copies are the factor minus the owners, limited by the nodes that lack the shard.
  // Factor 4 with A as owner misses three, but just B and C are free, so two jobs result. Factor 1
  // with two owners gives -1, and nothing is added or removed.
  const Case cases[] = {
      {"fully replicated: nothing added", 2, {"A", "B"}, {{"A", {"1"}}, {"B", {"1"}}, {"C", {}}}, {}},
      {"factor 3 on A only", 3, {"A"}, {{"A", {"1"}}, {"B", {"1"}}, {"C", {"1"}}}, {"1 A->B", "1 A->C"}},
      {"factor 3 on A and B: only C gains", 3, {"A", "B"}, {{"A", {"1"}}, {"B", {"1"}}, {"C", {"1"}}}, {"1 A->C"}},
      {"factor 4 on three nodes stays one short", 4, {"A"}, {{"A", {"1"}}, {"B", {"1"}}, {"C", {"1"}}},
       {"1 A->B", "1 A->C"}},
      {"over-replicated: left alone", 1, {"A", "C"}, {{"A", {"1"}}, {"B", {}}, {"C", {"1"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = Cluster({"A", "B", "C"});
    cluster->AddShard(1, c.replica_n, c.owners);
    auto plan = NewRebalancePlanFromCluster(cluster);
    ASSERT_TRUE(plan.has_value());
    ReplicationPlan r;
    r.Before = plan->Before;
    r.Client = cluster;
    r.RestoreRFs();
    // RestoreRFs works on After and must leave Before alone, since the jobs come from the
    // difference between the two.
    EXPECT_EQ(r.Before, plan->Before);
    EXPECT_EQ(Holdings(r.After), c.after);
    // Describe writes "->" for a true copy, so this also checks that replication jobs keep their
    // source, unlike the "=>" moves of a rebalance.
    EXPECT_EQ(Describe(r.SubJobs(cluster)), c.jobs);
    for (const auto& j : r.SubJobs(cluster)) {
      EXPECT_EQ(static_cast<const CopyShardJob&>(*j).Task().Client, cluster);
    }
  }
}

TEST(ShardPlans, RestoringFollowsTheNodeOrder) {
  auto cluster = Cluster({"A", "B", "C", "D"});
  cluster->AddShard(1, 2, {"B"});
  ReplicationPlan r;
  r.Before = NewRebalancePlanFromCluster(cluster)->Before;
  // One copy is missing. D is the first node in this order that lacks the shard and so receives
  // it, although A comes first in byte order.
  r.Order = FixedNodeOrder({"D", "B", "A", "C"});
  r.RestoreRFs();
  EXPECT_THAT(Describe(r.SubJobs(cluster)), ElementsAre("1 B->D"));
}

TEST(ShardPlans, DealsCopiesInTurn) {
  // The worked example: A and B hold a factor-2 shard; the node list starts
  // with B and C, so B keeps its copy and A's moves to C.
  auto cluster = Cluster({"A", "B", "C"});
  cluster->AddShard(1, 2, {"A", "B"});
  auto plan = NewRebalancePlanFromCluster(cluster);
  ASSERT_TRUE(plan.has_value());
  plan->Order = FixedNodeOrder({"B", "C", "A"});
  plan->Rebalance();
  // The first copy is dealt to B and the second to C. A is dealt nothing and gets no entry at all
  // in After.
  EXPECT_EQ(Holdings(plan->After), (std::map<std::string, std::vector<std::string>>{{"B", {"1"}}, {"C", {"1"}}}));
  auto jobs = plan->SubJobs();
  // C is the one new holder. A gives the shard up while B keeps it, so A is the source.
  EXPECT_THAT(Describe(jobs), ElementsAre("1 A=>C"));
  EXPECT_EQ(static_cast<const CopyShardJob&>(*jobs[0]).Task().Client, cluster);

  // Dealing starts from the lowest DegFreedom and spreads evenly; no node gets
  // two copies of one shard.
  auto big = Cluster({"n1", "n2", "n3", "n4"});
  // Six shards with two copies each and one copy of shard 7 make 13 copies. Over four nodes that
  // is three each with one left, hence the bounds of 3 and 4 below.
  for (std::uint64_t id = 1; id <= 6; ++id) big->AddShard(id, 2, {"n1", "n2"});
  big->AddShard(7, 3, {"n1"});
  auto p2 = NewRebalancePlanFromCluster(big);
  p2->Rebalance();
  std::size_t copies = 0;
  for (const auto& [node, infos] : p2->After.Nodes) {
    copies += infos.size();
    EXPECT_GE(infos.size(), 3u) << node;
    EXPECT_LE(infos.size(), 4u) << node;
    // A set drops repeats, so it would be smaller than the list if a node held one shard twice.
    std::set<std::string> distinct;
    for (const auto& s : infos) distinct.insert(s.ID);
    EXPECT_EQ(distinct.size(), infos.size()) << node;
  }
  EXPECT_EQ(copies, 13u);
  // The sorted copies run 1 1 2 2 up to 6 6 7, and every fourth goes to n1: 1, 3, 5 and finally 7,
  // the thirteenth.
  EXPECT_EQ(p2->After.Nodes.at("n1").front().ID, "1");  // DegFreedom 0 first
  EXPECT_EQ(p2->After.Nodes.at("n1").back().ID, "7");   // DegFreedom 2 last

  // One copy, three nodes: only the first node gets an entry.
  auto small = Cluster({"A", "B", "C"});
  small->AddShard(5, 1, {"C"});
  auto p3 = NewRebalancePlanFromCluster(small);
  p3->Rebalance();
  // The copy leaves C although C held it: dealing goes by visiting order, not by the present
  // holder. B and C have no entry in After.
  EXPECT_EQ(Holdings(p3->After), (std::map<std::string, std::vector<std::string>>{{"A", {"5"}}}));

  // With no nodes to deal to and no Client, both steps must still finish and give nothing.
  RebalancePlan empty;
  empty.Rebalance();
  EXPECT_TRUE(empty.After.empty());
  EXPECT_TRUE(empty.SubJobs().empty());
}

TEST(ShardPlans, PlanningAgainAfterARebalanceMovesNothing) {
  auto cluster = Cluster({"n1", "n2", "n3", "n4", "n5"});
  // Both owners are the same for all shards, so n3 to n5 start empty. Factors alternate between 2
  // and 3, which mixes DegFreedom 0 and 1 in the dealing order.
  for (std::uint64_t id = 1; id <= 40; ++id) cluster->AddShard(id * 3, 2 + id % 2, {"n1", "n2"});
  auto plan = NewRebalancePlanFromCluster(cluster);
  plan->Rebalance();
  // Without moves in the first plan, the check at the end would prove nothing.
  ASSERT_FALSE(plan->SubJobs().empty());
  // Apply the plan to the fake cluster.
  for (auto& s : cluster->shards) s.Owners.clear();
  // After is the whole new placement, not a list of changes, which is why the owners were cleared
  // first. It holds IDs as text, so the numeric ones are converted to compare.
  for (const auto& [node, infos] : plan->After.Nodes) {
    for (const auto& info : infos) {
      for (auto& s : cluster->shards) {
        if (std::to_string(s.ID) == info.ID) s.Owners.push_back({0, node});
      }
    }
  }
  // A rebalance keeps the number of copies per shard, so DegFreedom comes out the same when read
  // again. The copies then sort and deal exactly as before.
  auto again = NewRebalancePlanFromCluster(cluster);
  again->Rebalance();
  EXPECT_THAT(Describe(again->SubJobs()), IsEmpty());
}

TEST(ShardPlans, SortsCopiesByDegFreedomThenNumericID) {
  ShardInfos infos = {{"9", 0, 1, 0}, {"10", 0, 0, 0}, {"2", 0, 1, 0}, {"18446744073709551615", 0, 0, 0},
                      {"9223372036854775808", 0, 0, 0}};
  // DegFreedom decides first, so 10 precedes 2. Within one DegFreedom the IDs compare as unsigned
  // numbers: read as signed, 2^63 and 2^64-1 would be negative and come before 10.
  SortShardInfos(infos);
  std::vector<std::string> ids;
  for (const auto& s : infos) ids.push_back(s.ID);
  EXPECT_THAT(ids, ElementsAre("10", "9223372036854775808", "18446744073709551615", "2", "9"));
  // A copy must not be less than its equal, as the standard sorts require a strict order.
  EXPECT_FALSE(ShardInfoLess({"7", 0, 0, 2}, {"7", 0, 0, 2}));
}

TEST(ShardPlans, ParsesShardIDs) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The long numbers sit on the limits: 2^64-1 is the largest unsigned value accepted and -2^63
  // the smallest signed one, and one step beyond either gives no value. Note that "-1" and 2^64-1
  // are the same number.
  const Case cases[] = {
      {"12", 12},
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", 18446744073709551615ull},
      {"-9223372036854775808", 9223372036854775808ull},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseShardID(c.text), c.want) << c.text;
}

TEST(ShardPlans, DiffTurnsAdditionsIntoTasks) {
  auto dist = [](std::map<std::string, std::vector<std::string>> m) {
    ShardDistribution d;
    for (auto& [node, ids] : m) {
      // Indexing creates the node even when its ID list is empty, which the case with {"A", {}}
      // relies on.
      auto& infos = d[node];
      for (auto& id : ids) infos.push_back({id, 0, 0, 2});
    }
    return d;
  };
  auto describe = [](const std::vector<CopyShardTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) {
      // These hold for the tasks of every case: Diff plans neither a true copy nor a client, and
      // the plans that use it fill those in.
      EXPECT_EQ(t.State, 0);
      EXPECT_FALSE(t.TrueCopy);
      EXPECT_EQ(t.Client, nullptr);
      out.push_back(fmt::format("{} {}>{}", t.ShardID, t.Source, t.Dest));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> here, there;
    std::vector<std::string> want;
  };
  // In the first case no node gives shard 5 up, so the first holder in byte order serves; node10
  // precedes node9 because '1' sorts before '9'. In the third, A and B both give it up and are
  // paired in order with the new holders C and D.
  const Case cases[] = {
      {"byte-smallest holder is the source",
       {{"node9:8088", {"5"}}, {"node10:8088", {"5"}}},
       {{"node9:8088", {"5"}}, {"node10:8088", {"5"}}, {"node3:8088", {"5"}}},
       {"5 node10:8088>node3:8088"}},
      {"a node giving the shard up is the source, not one keeping it",
       {{"A", {"5"}}, {"B", {"5"}}},
       {{"A", {"5"}}, {"C", {"5"}}},
       {"5 B>C"}},
      {"each new holder gets its own giving-up source",
       {{"A", {"5"}}, {"B", {"5"}}},
       {{"C", {"5"}}, {"D", {"5"}}},
       {"5 A>C", "5 B>D"}},
      {"shards in numeric order; IDs of 2^63 and above keep their value",
       {{"A", {"18446744073709551615", "10", "9223372036854775808", "9"}}},
       {{"B", {"9", "10", "9223372036854775808", "18446744073709551615"}}},
       {"9 A>B", "10 A>B", "9223372036854775808 A>B", "18446744073709551615 A>B"}},
      {"signed text is read as its bit pattern", {{"A", {"-1"}}}, {{"B", {"-1"}}}, {"18446744073709551615 A>B"}},
      {"unparsable IDs give no task", {{"A", {"abc", "7"}}}, {{"B", {"abc", "7"}}}, {"7 A>B"}},
      {"shards only the other side holds give no task", {{"A", {}}}, {{"B", {"3"}}}, {}},
      {"nodes dropping a shard give no task by themselves", {{"A", {"3"}}, {"B", {"3"}}}, {{"A", {"3"}}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(dist(c.here).Diff(dist(c.there))), c.want) << c.name;
  }

  // Shard 5 is held by both nodes and shard 6 by one. The holders follow byte order, so node10 is
  // listed before node9.
  ShardDistribution d = dist({{"node9:8088", {"5", "6"}}, {"node10:8088", {"5"}}});
  EXPECT_EQ(d.ShardLocations(),
            (ShardLocationTable{{"5", {"node10:8088", "node9:8088"}}, {"6", {"node9:8088"}}}));
}

TEST(ShardPlans, TextForm) {
  auto cluster = Cluster({"A", "B", "C"});
  cluster->AddShard(1, 2, {"A", "B"});
  cluster->AddShard(2, 2, {"A", "B"});
  auto plan = NewRebalancePlanFromCluster(cluster);
  // The sorted copies 1 1 2 2 are dealt to B, C, A and B again, which leaves B with both shards, C
  // with 1 and A with 2.
  plan->Order = FixedNodeOrder({"B", "C", "A"});
  plan->Rebalance();
  // Nodes appear in visiting order in both halves, and an empty node keeps its line. The blank
  // after each ID is part of the form, even at the end of a line.
  EXPECT_EQ(plan->String(), "Before\n======\n\n\tB:1 2 \n\tC:\n\tA:1 2 \n\nAfter\n======\n\n\tB:1 2 \n\tC:1 \n\tA:2 \n");
  ReplicationPlan r;
  EXPECT_EQ(r.String(), "Before\n======\n\n\nAfter\n======\n\n");
}

TEST(ShardPlans, NodeOrderIgnoresUnknownAndRepeatedNodes) {
  ShardDistribution d;
  // Indexing alone adds a node without copies. They are added out of order to show that byte order
  // comes from the map.
  d["b"];
  d["a"];
  d["c"];
  EXPECT_THAT(VisitOrder(d, {}), ElementsAre("a", "b", "c"));
  // The unknown x and the second c are dropped, and b, which the order leaves out, follows at the
  // end.
  EXPECT_THAT(VisitOrder(d, FixedNodeOrder({"c", "x", "c", "a"})), ElementsAre("c", "a", "b"));
}

// The whole rebalance: copies first, then moves, queued as one run.
class RebalanceQueueTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or failure inside the base SetUp returns from that function alone, so it must be
    // checked here before the store is used.
    if (IsSkipped() || HasFailure()) return;
    Migrate();
    // DB is shared beyond this fixture, so its former value is kept for TearDown. Pointing it at
    // the test's store lets InTx read back what queueing writes.
    saved_ = DB;
    DB = store_.shared();
  }
  void TearDown() override { DB = saved_; }
  std::shared_ptr<Connection> saved_;
};

TEST_P(RebalanceQueueTest, QueuesReplicationBeforeRebalance) {
  auto cluster = Cluster({"A", "B", "C"});
  cluster->AddShard(1, 2, {"A"});       // misses a copy
  cluster->AddShard(2, 1, {"A"});
  cluster->AddShard(3, 1, {"A"});
  auto batches = PlanRebalance(cluster);
  ASSERT_TRUE(batches.has_value()) << batches.error().Text();
  // Shard 1 has factor 2 and one owner, so it misses one copy; B is the first node without it.
  EXPECT_THAT(Describe(batches->Replication), ElementsAre("1 A->B"));
  // The moves start from A: 2 3 1 and B: 1. Sorted, 2 and 3 (DegFreedom 0)
  // come before the two copies of 1, so A is dealt 2 and 1, B 3 and C 1.
  EXPECT_THAT(Describe(batches->Rebalance), ElementsAre("1 B=>C", "3 A=>B"));

  // Replication must be queued first: the move of shard 1 from B to C reads a copy that exists on
  // B only after the replication job has put it there.
  std::vector<std::string> expected;
  for (const auto* batch : {&batches->Replication, &batches->Rebalance}) {
    for (const auto& j : *batch) expected.push_back(j->String());
  }
  std::vector<std::string> logged;
  jobs::ServiceOptions opts;
  opts.log_sink = [&](std::string_view line) {
    std::string l(line);
    auto at = l.find("Initializing job: ");
    // The prefix "Initializing job: " is 18 characters long. The length subtracts one more to drop
    // the line's final character, leaving just the job's text.
    if (at != std::string::npos) logged.push_back(l.substr(at + 18, l.size() - at - 19));
  };
  jobs::Service queue(opts);  // not opened: nothing runs
  QueueRebalance(queue, std::move(*batches));
  EXPECT_EQ(logged, expected);
  auto list = queue.MarshalJSON();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list,
            R"([{"source":"A","dest":"B","id":1,"status":"Planned"},)"
            R"({"source":"B","dest":"C","id":1,"status":"Planned"},)"
            R"({"source":"A","dest":"B","id":3,"status":"Planned"}])");
  // Each queued job is also stored as a row, in queue order, and with state 0 as none has started.
  InTx([&](Tx& tx) {
    auto rows = All<CopyShardTask>(tx);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].ShardID, 1u);
    EXPECT_EQ((*rows)[0].State, 0);
  });
}

// Rebalances of one cluster asked for at once (a user pressing the button
// again, two users) plan the same copies; each copy is queued and stored
// once. Another cluster's copy of the same shard to a node of the same
// address is its own work.
TEST_P(RebalanceQueueTest, ConcurrentRebalancesQueueEachCopyOnce) {
  auto cluster = Cluster({"A", "B", "C"});
  cluster->AddShard(1, 2, {"A"});
  cluster->AddShard(2, 1, {"A"});
  cluster->AddShard(3, 1, {"A"});
  auto other = Cluster({"A", "B", "C"});
  // Here the replication A to B already gives an even placement, so this cluster adds one copy and
  // no move.
  other->AddShard(1, 2, {"A"});
  int initialized = 0, skipped = 0;
  std::mutex log_mu;
  jobs::ServiceOptions opts;
  opts.log_sink = [&](std::string_view line) {
    // The sink can be called from several request threads at once, so the counters need the lock.
    std::lock_guard<std::mutex> lock(log_mu);
    if (line.find("Initializing job: ") != std::string_view::npos) ++initialized;
    if (line.find("Already queued: ") != std::string_view::npos) ++skipped;
  };
  jobs::Service queue(opts);  // not opened: every job stays pending
  constexpr int kRequests = 12;
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&] {
      // No outstanding jobs are passed in, so each request plans the same three copies, and
      // dropping repeats is left to the queue.
      auto batches = PlanRebalance(cluster);
      ASSERT_TRUE(batches.has_value()) << batches.error().Text();
      QueueRebalance(queue, std::move(*batches));
    });
  }
  // Joining first puts the other cluster's copy last in the list and lets the counters be read
  // without the lock.
  for (auto& t : requests) t.join();
  auto again = PlanRebalance(other);
  ASSERT_TRUE(again.has_value());
  QueueRebalance(queue, std::move(*again));

  EXPECT_EQ(initialized, 4);
  // Twelve requests bring 36 copies: three are queued and 33 skipped. The other cluster's copy
  // brings the queued ones to four.
  EXPECT_EQ(skipped, 3 * (kRequests - 1));
  auto list = queue.MarshalJSON();
  ASSERT_TRUE(list.has_value());
  // The first and last entries read alike but belong to different clusters, so source, destination
  // and ID alone do not identify a copy.
  EXPECT_EQ(*list,
            R"([{"source":"A","dest":"B","id":1,"status":"Planned"},)"
            R"({"source":"B","dest":"C","id":1,"status":"Planned"},)"
            R"({"source":"A","dest":"B","id":3,"status":"Planned"},)"
            R"({"source":"A","dest":"B","id":1,"status":"Planned"}])");
  InTx([&](Tx& tx) {
    auto rows = All<CopyShardTask>(tx);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 4u);
  });
}

// A rebalance asked for while an earlier one's copies are still queued (one
// of them landed, its source not yet removed) starts from the placement
// those copies leave: it has nothing more to do, where planning on the
// cluster's present placement would send copies to nodes the queued ones
// are filling. Copies queued for another cluster change nothing.
TEST_P(RebalanceQueueTest, ARebalanceStartsFromWhatTheQueuedCopiesLeave) {
  auto cluster = Cluster({"A", "B", "C"});
  // Odd IDs start on A and even ones on B, with C empty. Dealing 1 to 6 in turn gives A 1 and 4, B
  // 2 and 5, C 3 and 6, so shards 3, 4, 5 and 6 must move.
  for (std::uint64_t id = 1; id <= 6; ++id) cluster->AddShard(id, 1, {id % 2 ? "A" : "B"});
  jobs::ServiceOptions opts;
  opts.log_sink = [](std::string_view) {};
  jobs::Service queue(opts);  // not opened: every job stays pending
  auto first = PlanRebalance(cluster);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_FALSE(first->Rebalance.empty());
  // Taken now because the batches are moved into the queue next; it is compared with the other
  // cluster's plan at the end.
  const auto planned = Describe(first->Rebalance);
  QueueRebalance(queue, std::move(*first));

  // The first queued copy has landed on its destination.
  const CopyShardTask landed = static_cast<const CopyShardJob&>(*queue.Outstanding().front()).Task();
  // Shard 3 now counts both A and C as owners, as after a finished copy whose source is not yet
  // removed. That is one more than its factor of 1.
  for (auto& s : cluster->shards) {
    if (s.ID == landed.ShardID) s.Owners.push_back({0, landed.Dest});
  }
  auto present = PlanRebalance(cluster);
  ASSERT_TRUE(present.has_value());
  EXPECT_FALSE(present->Rebalance.empty()) << "the present placement alone calls for moves";

  // Passing the outstanding jobs makes planning start from the placement they lead to, where the
  // six shards are already dealt evenly.
  auto second = PlanRebalance(cluster, {}, queue.Outstanding());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_THAT(Describe(second->Replication), IsEmpty());
  EXPECT_THAT(Describe(second->Rebalance), IsEmpty());
  // It counts those queued copies, which are this cluster's.
  EXPECT_EQ(second->Queued, planned.size());
  // Without a list of outstanding jobs there is nothing to count.
  EXPECT_EQ(present->Queued, 0u);

  auto other = Cluster({"A", "B", "C"});
  for (std::uint64_t id = 1; id <= 6; ++id) other->AddShard(id, 1, {id % 2 ? "A" : "B"});
  // The same addresses and shard IDs do not make these jobs this cluster's, so the plan equals the
  // first one and counts none as queued.
  auto elsewhere = PlanRebalance(other, {}, queue.Outstanding());
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(Describe(elsewhere->Rebalance), planned);
  EXPECT_EQ(elsewhere->Queued, 0u);
}

TEST(ShardPlans, RebalanceRefusesAClusterClientThatCannotCopy) {
  // Implements the reading side without ShardManager, whereas FakeCluster provides both.
  struct ReadOnly : ShardInterrogator {
    base::Result<dravenite::meta::control::Cluster> ShowCluster() override { return {}; }
    base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() override { return {}; }
  };
  // Both reads succeed with empty results, so the error can come only from the missing manager
  // side.
  EXPECT_EQ(PlanRebalance(std::make_shared<ReadOnly>()).error(), kErrNoShardManager);
  auto cluster = Cluster({"A"});
  cluster->show_shards_err = base::Error::New("down");
  EXPECT_EQ(PlanRebalance(cluster).error(), cluster->show_shards_err);
}

// The TEST_P tests above run through this line, once for each dialect in the list.
INSTANTIATE_TEST_SUITE_P(Dialects, RebalanceQueueTest, KQ_ALL_DIALECTS, testing::DialectParamName);

}  // namespace
}  // namespace models
