// Shard placement in the cluster meta data: group creation, truncation,
// owners, pending owners and data node removal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravenite/meta/data.h"
#include "dravenite/meta/errors.h"
#include "kestrodb/services/meta/clock.h"

namespace {

namespace km = kestrodb::services::meta;
using dravenite::meta::Data;
using km::Time;

constexpr base::Duration kDay = 24 * base::kHour;

// A record with `nodes` data nodes (IDs 1..nodes) and database db0 with
// policy rp0 of the given factor and one-day groups.
Data WithNodes(int nodes, std::int64_t replica_n, std::uint64_t index = 0) {
  Data d;
  for (int i = 1; i <= nodes; ++i) {
    EXPECT_TRUE(d.CreateDataNode("node" + std::to_string(i) + ":8088").ok());
  }
  // CreateShardGroup takes its first owner from Index % nodes, so setting it by hand steers the
  // placement.
  d.Index = index;
  km::DatabaseInfo db;
  db.Name = "db0";
  km::RetentionPolicyInfo rp;
  rp.Name = "rp0";
  rp.ReplicaN = replica_n;
  rp.ShardGroupDuration = kDay;
  db.RetentionPolicies.push_back(rp);
  d.Databases.push_back(db);
  return d;
}

// Refers into the record itself, so tests can edit the policy in place.
km::RetentionPolicyInfo& Policy(Data& d) { return d.Databases[0].RetentionPolicies[0]; }

// Keeps the order of shards and owners, which makes comparisons strict about both. A shard without
// owners gives an empty inner list.
std::vector<std::vector<std::uint64_t>> Owners(const km::ShardGroupInfo& sg) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& s : sg.Shards) {
    out.emplace_back();
    for (const auto& o : s.Owners) out.back().push_back(o.NodeID);
  }
  return out;
}

using OwnerTable = std::vector<std::vector<std::uint64_t>>;

TEST(ShardPlacementTest, ShardsAndOwnersFollowFactorAndIndex) {
  struct Case {
    int nodes;
    std::int64_t replica_n;
    std::uint64_t index;
    OwnerTable owners;
  };
  // In the last row the factor becomes 1, which makes three shards, and dealing starts at position
  // 1: nodes 2, 3 and then 1. In the row with factor 5 the factor drops to 3, leaving a single
  // shard owned by all three nodes.
  const Case cases[] = {
      {4, 2, 5, {{2, 3}, {4, 1}}},     // positions 1,2 then 3,0
      {3, 2, 0, {{1, 2}}},             // one shard with two owners
      {3, 0, 0, {{1}, {2}, {3}}},      // factor 0 counts as 1
      {3, 5, 0, {{1, 2, 3}}},          // factor above the node count
      {3, -4, 1, {{2}, {3}, {1}}},     // a negative factor is taken as 1
  };
  for (const Case& c : cases) {
    Data d = WithNodes(c.nodes, c.replica_n, c.index);
    ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, 1, 12)).ok());
    ASSERT_EQ(Policy(d).ShardGroups.size(), 1u);
    EXPECT_EQ(Owners(Policy(d).ShardGroups[0]), c.owners) << c.nodes << "/" << c.replica_n;
    EXPECT_EQ(d.MaxShardGroupID, 1u);
    // The counter starts at zero in a fresh record, so the highest ID equals the number of shards
    // made.
    EXPECT_EQ(d.MaxShardID, c.owners.size());
  }
}

TEST(ShardPlacementTest, CoveredTimestampCreatesNothing) {
  Data d = WithNodes(1, 1);
  ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, 1, 12)).ok());
  // 23:00 lies in the group that noon created, which runs from midnight to midnight. The unchanged
  // counters show that the call returned before it took any IDs.
  ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, 1, 23)).ok());
  EXPECT_EQ(Policy(d).ShardGroups.size(), 1u);
  EXPECT_EQ(d.MaxShardGroupID, 1u);
  EXPECT_EQ(d.MaxShardID, 1u);
  // Covered only by a deleted group: a new one.
  Policy(d).ShardGroups[0].DeletedAt = Time::Date(2020, 1, 2);
  ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, 1, 23)).ok());
  EXPECT_EQ(Policy(d).ShardGroups.size(), 2u);
  EXPECT_EQ(d.MaxShardGroupID, 2u);
}

TEST(ShardPlacementTest, CreateErrors) {
  // The policy is missing as well, so this also pins that the check for data nodes comes first.
  Data none = WithNodes(0, 1);
  EXPECT_EQ(none.CreateShardGroup("db0", "missing", Time::Date(2020, 1, 1)),
            dravenite::meta::ErrNoDataNodes);
  Data d = WithNodes(1, 1);
  EXPECT_EQ(d.CreateShardGroup("nodb", "rp0", Time::Date(2020, 1, 1)).Text(),
            "database not found: nodb");
  EXPECT_EQ(d.CreateShardGroup("db0", "norp", Time::Date(2020, 1, 1)).Text(),
            "retention policy not found: norp");
  // Failed calls must not use up an ID.
  EXPECT_EQ(d.MaxShardGroupID, 0u);
}

TEST(ShardPlacementTest, GroupBoundaries) {
  Data d = WithNodes(1, 1);
  Policy(d).ShardGroupDuration = 7 * kDay;
  // Sunday 2020-01-12 belongs to the week starting Monday 2020-01-06.
  ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, 12, 15)).ok());
  EXPECT_EQ(Policy(d).ShardGroups[0].StartTime, Time::Date(2020, 1, 6));
  EXPECT_EQ(Policy(d).ShardGroups[0].EndTime, Time::Date(2020, 1, 13));
  // A group reaching past the last Unix nanosecond ends there.
  Data far = WithNodes(1, 1);
  // Unix nanoseconds in 64 bits run out in April 2262. A group of 36500 days that holds 1 January
  // 2262 would end after that, so its end has to be clamped.
  Policy(far).ShardGroupDuration = 100 * 365 * kDay;
  ASSERT_TRUE(far.CreateShardGroup("db0", "rp0", Time::Date(2262, 1, 1)).ok());
  EXPECT_EQ(Policy(far).ShardGroups[0].EndTime, Time::MaxUnixNano());
  // Groups stay ordered by start time.
  ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2019, 12, 1)).ok());
  EXPECT_TRUE(Policy(d).ShardGroups[0].StartTime.Before(Policy(d).ShardGroups[1].StartTime));
}

TEST(ShardPlacementTest, Truncate) {
  Data d = WithNodes(1, 1);
  // Creates one-day groups for 1 to 4 January at indexes 0 to 3.
  for (int day : {1, 2, 3, 4}) {
    ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, day, 1)).ok());
  }
  auto& groups = Policy(d).ShardGroups;
  groups[2].TruncatedAt = Time::Date(2020, 1, 3, 1);  // truncated before the instant
  groups[3].DeletedAt = Time::Date(2020, 1, 5);
  // The instant is 06:00 on 2 January. Group 0 ended at midnight and group 3 is deleted, so both
  // are skipped. Group 1 contains the instant and is cut there. Group 2 carries a mark later than
  // the instant, so that mark is moved back to the group's start.
  d.TruncateShardGroups(Time::Date(2020, 1, 2, 6));
  EXPECT_TRUE(groups[0].TruncatedAt.IsZero());  // ends before the instant
  EXPECT_EQ(groups[1].TruncatedAt, Time::Date(2020, 1, 2, 6));
  EXPECT_EQ(groups[2].TruncatedAt, Time::Date(2020, 1, 3));  // later truncation: its start
  EXPECT_TRUE(groups[3].TruncatedAt.IsZero());
  // An instant before a group's start truncates it at its start; an earlier
  // truncation is kept.
  d.TruncateShardGroups(Time::Date(2019, 12, 1));
  EXPECT_EQ(groups[0].TruncatedAt, Time::Date(2020, 1, 1));
  // Group 2 is already truncated at midnight on 3 January, before this instant, and truncation
  // does not move forward again.
  d.TruncateShardGroups(Time::Date(2020, 1, 3, 12));
  EXPECT_EQ(groups[2].TruncatedAt, Time::Date(2020, 1, 3));
}

TEST(ShardPlacementTest, DeleteDataNodeReassignsOrphans) {
  Data d = WithNodes(3, 1);
  km::ShardGroupInfo sg;
  sg.ID = 1;
  sg.StartTime = Time::Date(2020, 1, 1);
  sg.EndTime = Time::Date(2020, 1, 2);
  // Both shards lose node 2. Shard 10 keeps node 1, while shard 11 is orphaned and has to find an
  // owner within the group. That is node 1 and not node 3, which owns nothing there.
  sg.Shards = {km::ShardInfo{10, {km::ShardOwner{1}, km::ShardOwner{2}}},
               km::ShardInfo{11, {km::ShardOwner{2}}}};
  km::ShardGroupInfo lonely = sg;
  lonely.ID = 2;
  // The only shard of this group belongs to node 2, so nobody is left to take it over and the
  // group is marked deleted.
  lonely.Shards = {km::ShardInfo{12, {km::ShardOwner{2}}}};
  Policy(d).ShardGroups = {sg, lonely};
  const Time now = Time::Date(2021, 6, 1);
  // DeletedAt is read from this clock, and fixing it allows an exact comparison. The object has to
  // stay alive through the delete call.
  km::ScopedClock clock([now] { return now; });

  ASSERT_TRUE(d.DeleteDataNode(2).ok());
  EXPECT_EQ(d.DataNode(2), nullptr);
  EXPECT_EQ(Owners(Policy(d).ShardGroups[0]), (OwnerTable{{1}, {1}}));
  EXPECT_TRUE(Policy(d).ShardGroups[0].DeletedAt.IsZero());
  EXPECT_EQ(Policy(d).ShardGroups[1].DeletedAt, now);
  // The shard itself stays, with an empty owner list.
  EXPECT_EQ(Owners(Policy(d).ShardGroups[1]), (OwnerTable{{}}));
  EXPECT_EQ(d.DeleteDataNode(2), dravenite::meta::ErrNodeNotFound);
}

TEST(ShardPlacementTest, PendingOwners) {
  Data d = WithNodes(2, 1);
  ASSERT_TRUE(d.AddPendingShardOwner(2, 9).ok());
  ASSERT_TRUE(d.AddPendingShardOwner(2, 3).ok());
  // Adding 9 again must not duplicate it, and 3 sorts ahead of it although it was added later.
  ASSERT_TRUE(d.AddPendingShardOwner(2, 9).ok());
  EXPECT_EQ(d.DataNode(2)->PendingShardOwners, (std::vector<std::uint64_t>{3, 9}));
  EXPECT_EQ(d.AddPendingShardOwner(7, 1).Text(), "node 7 not found");
  d.RemovePendingShardOwner(2, 3);
  d.RemovePendingShardOwner(2, 42);
  // Shard 9 is pending on node 2, so asking for node 1 must leave it there.
  d.RemovePendingShardOwner(1, 9);
  EXPECT_EQ(d.DataNode(2)->PendingShardOwners, (std::vector<std::uint64_t>{9}));
}

TEST(ShardPlacementTest, OwnersAndPruning) {
  Data d = WithNodes(3, 1);
  // Index is 0 and the factor 1, so shards 1, 2 and 3 belong to the nodes with the same numbers,
  // and shards 4, 5 and 6 again to nodes 1, 2 and 3.
  ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, 1)).ok());  // shards 1..3
  ASSERT_TRUE(d.CreateShardGroup("db0", "rp0", Time::Date(2020, 1, 2)).ok());  // shards 4..6
  km::ShardGroupInfo empty;
  empty.ID = 99;
  empty.StartTime = Time::Date(2020, 2, 1);
  empty.EndTime = Time::Date(2020, 2, 2);
  // A group without shards has to be pushed by hand, because CreateShardGroup makes at least one
  // shard.
  Policy(d).ShardGroups.push_back(empty);

  EXPECT_EQ(d.AddShardOwner(77, 1).Text(), "shard not found for id: 77");
  EXPECT_EQ(d.RemoveShardOwner(77, 1).Text(), "shard not found for id: 77");
  EXPECT_EQ(d.UpdateShard(km::ShardInfo{77, {}}).Text(), "shard not found for id: 77");
  EXPECT_EQ(d.ShardLocation(77).error().Text(), "shard not found for id: 77");

  ASSERT_TRUE(d.AddShardOwner(4, 3).ok());
  // The second add finds node 3 among the owners and changes nothing, so shard 4 ends with owners
  // 1 and 3.
  ASSERT_TRUE(d.AddShardOwner(4, 3).ok());
  auto loc = d.ShardLocation(4);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->Database.Name, "db0");
  EXPECT_EQ(loc->RetentionPolicy.Name, "rp0");
  EXPECT_EQ(loc->ShardGroup.ID, 2u);
  // Wraps the single shard in a group so that the Owners helper can read it.
  km::ShardGroupInfo holder;
  holder.Shards = {loc->Shard};
  EXPECT_EQ(Owners(holder), (OwnerTable{{1, 3}}));

  // Removing the last owner of every shard of group 1 removes the group, and
  // only it: the empty group 99 stays.
  ASSERT_TRUE(d.RemoveShardOwner(1, 2).ok());  // not an owner: nothing
  for (std::uint64_t shard = 1; shard <= 3; ++shard) {
    // Each call takes a shard's sole owner, so the shard is pruned at once. The third call empties
    // group 1 and removes it as well.
    ASSERT_TRUE(d.RemoveShardOwner(shard, shard).ok());
  }
  ASSERT_EQ(Policy(d).ShardGroups.size(), 2u);
  // Group 2 has moved to index 0 because the first group was erased rather than marked.
  EXPECT_EQ(Policy(d).ShardGroups[0].ID, 2u);
  EXPECT_EQ(Policy(d).ShardGroups[1].ID, 99u);
  // A shard with owners is never pruned.
  d.PruneShard(5);
  EXPECT_EQ(Policy(d).ShardGroups[0].Shards.size(), 3u);
}

}  // namespace
