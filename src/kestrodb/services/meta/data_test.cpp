/*
 * Checks which record each meta data lookup picks, which boundary instants count as inside a shard
 * group, how privileges are decided, and that copies share nothing with their source. Tests that
 * need a whole tree build their own with Fixture, so changes made in one never reach another;
 * those about a single record assemble it from Group. Clock times come from At, which keeps them
 * on one day. Statement order matters within a test, because later checks often rely on an earlier
 * change, such as a truncation or a cleared default.
 */
#include "kestrodb/services/meta/data.h"

#include <limits>

#include <gtest/gtest.h>

#include "kestrodb/services/meta/errors.h"

namespace kestrodb::services::meta {
namespace {

using kestroql::PrivilegeAll;
using kestroql::PrivilegeNone;
using kestroql::PrivilegeRead;
using kestroql::PrivilegeWrite;

// The nanosecond argument lets a test step just past or just short of a boundary, as in
// 10:29:59.999999999 against a cut at 10:30.
Time At(int h, int m = 0, int s = 0, std::int64_t ns = 0) {
  return Time::Date(2016, 5, 4, h, m, s, ns);
}

ShardGroupInfo Group(std::uint64_t id, Time start, Time end) {
  ShardGroupInfo g;
  g.ID = id;
  g.StartTime = start;
  g.EndTime = end;
  // One shard without owners, numbered ten times the group ID, so group 2 holds shard 20.
  g.Shards = {ShardInfo{id * 10, {}}};
  return g;
}

// db "db" (default "autogen") with policies "autogen" and "" (empty name);
// "autogen" holds a deleted and a live group over the same hour, then a
// later live group.
Data Fixture() {
  Data d;
  DatabaseInfo db;
  db.Name = "db";
  db.DefaultRetentionPolicy = "autogen";
  RetentionPolicyInfo rp;
  rp.Name = "autogen";
  rp.ReplicaN = 1;
  rp.Duration = base::kHour;
  ShardGroupInfo deleted = Group(1, At(10), At(11));
  // Any non-zero time marks the group deleted. It is not compared with the timestamp looked up, so
  // even 10:15, before this instant, skips the group.
  deleted.DeletedAt = At(10, 30);
  // The deleted group comes first on purpose: a search that ignored deletion would return group 1
  // instead of group 2.
  rp.ShardGroups = {deleted, Group(2, At(10), At(11)), Group(3, At(11), At(12))};
  // Its name stays empty, so a lookup by empty name has a policy to find that is not the default.
  RetentionPolicyInfo unnamed;
  unnamed.ReplicaN = 1;
  db.RetentionPolicies = {rp, unnamed};
  d.Databases = {db};
  UserInfo admin{"admin", "h", true, std::nullopt};
  UserInfo reader{"reader", "h", false, PrivilegeTable{{"db", PrivilegeRead}}};
  UserInfo all{"all", "h", false, PrivilegeTable{{"db", PrivilegeAll}}};
  UserInfo writer{"writer", "h", false, PrivilegeTable{{"db", PrivilegeWrite}}};
  // Holds all privileges, but on another database, which shows that entries do not carry over.
  UserInfo other{"other", "h", false, PrivilegeTable{{"db2", PrivilegeAll}}};
  d.Users = {admin, reader, all, writer, other};
  return d;
}

TEST(DataLookups, RetentionPolicyByExactNameVersusDefault) {
  Data d = Fixture();
  DatabaseInfo* db = d.Database("db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(d.Database("DB"), nullptr);  // case-sensitive

  // By name or default: empty stands for the default.
  ASSERT_NE(db->RetentionPolicy(""), nullptr);
  EXPECT_EQ(db->RetentionPolicy("")->Name, "autogen");
  db->DefaultRetentionPolicy.clear();
  // The policy with the empty name still exists at this point, so null proves that an empty
  // default ends the lookup instead of matching that policy.
  EXPECT_EQ(db->RetentionPolicy(""), nullptr);

  // By exact name: an empty name matches only the policy named "".
  auto rp = d.RetentionPolicy("db", "");
  ASSERT_TRUE(rp.has_value());
  ASSERT_NE(*rp, nullptr);
  EXPECT_EQ((*rp)->Name, "");
  rp = d.RetentionPolicy("db", "missing");
  // A missing policy is a success holding null, while the missing database below is an error.
  ASSERT_TRUE(rp.has_value());
  EXPECT_EQ(*rp, nullptr);

  rp = d.RetentionPolicy("nodb", "autogen");
  ASSERT_FALSE(rp.has_value());
  EXPECT_EQ(rp.error().Text(), "database not found: nodb");

  auto groups = d.ShardGroups("db", "missing");
  // ShardGroups has no null to return for the same missing policy, so it fails.
  ASSERT_FALSE(groups.has_value());
  EXPECT_EQ(groups.error().Text(), "retention policy not found: missing");

  // Lookups hand out the stored record itself.
  (*d.RetentionPolicy("db", "autogen"))->ReplicaN = 5;
  EXPECT_EQ(d.Databases[0].RetentionPolicies[0].ReplicaN, 5);
}

TEST(DataLookups, ShardGroupSelection) {
  Data d = Fixture();
  RetentionPolicyInfo* rp = *d.RetentionPolicy("db", "autogen");

  // The deleted group and its live replacement both contain 10:15: live wins.
  ShardGroupInfo* g = rp->ShardGroupByTimestamp(At(10, 15));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->ID, 2u);
  EXPECT_EQ(rp->ShardGroupByTimestamp(At(11))->ID, 3u);  // end is exclusive
  EXPECT_EQ(rp->ShardGroupByTimestamp(At(12)), nullptr);

  // g points at the stored group, so this cut is seen by the remaining lookups in the test.
  g->TruncatedAt = At(10, 30);
  EXPECT_EQ(rp->ShardGroupByTimestamp(At(10, 29, 59, 999999999)), g);
  // 10:30 lies within group 2's hour but at its cut, and group 3 starts only at 11:00, so nothing
  // qualifies.
  EXPECT_EQ(rp->ShardGroupByTimestamp(At(10, 30)), nullptr);

  auto live = d.ShardGroups("db", "autogen");
  ASSERT_TRUE(live.has_value());
  // Group 2 is truncated by now yet still counts as live, as only deletion removes a group from
  // this list.
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].ID, 2u);

  // Group 2 ends exactly at the lower bound and its end is exclusive, so only group 3 overlaps.
  auto range = d.ShardGroupsByTimeRange("db", "autogen", At(11), At(11, 30));
  ASSERT_TRUE(range.has_value());
  ASSERT_EQ(range->size(), 1u);
  EXPECT_EQ((*range)[0].ID, 3u);

  auto by_ts = d.ShardGroupByTimestamp("db", "autogen", At(11, 5));
  ASSERT_TRUE(by_ts.has_value());
  EXPECT_EQ((*by_ts)->ID, 3u);
  EXPECT_FALSE(d.ShardGroupByTimestamp("db", "nope", At(11)).has_value());

  std::vector<ShardInfo> shards = d.Database("db")->ShardInfos();
  ASSERT_EQ(shards.size(), 2u);  // the deleted group's shard is left out
}

TEST(ShardGroupInfo, ContainsOverlapsAndShardFor) {
  ShardGroupInfo g = Group(1, At(10), At(11));
  EXPECT_TRUE(g.Contains(At(10)));
  EXPECT_FALSE(g.Contains(At(11)));
  EXPECT_FALSE(g.Overlaps(At(11), At(12)));
  // The range ends on the group's first instant, which is enough because the upper bound is
  // inclusive.
  EXPECT_TRUE(g.Overlaps(At(9), At(10)));

  g.Shards = {ShardInfo{1, {}}, ShardInfo{2, {}}, ShardInfo{3, {}}};
  // 7 mod 3 is 1, which selects the second shard.
  EXPECT_EQ(g.ShardFor(7)->ID, 2u);
  EXPECT_EQ(g.ShardFor(~0ull)->ID, 1u);  // 2^64-1 mod 3 == 0
  g.Shards.clear();
  EXPECT_FALSE(g.ShardFor(7).has_value());  // no division by zero
}

TEST(RetentionPolicyInfo, ExpiredAndDeletedGroups) {
  RetentionPolicyInfo rp;
  rp.ShardGroups = {Group(1, At(9), At(10)), Group(2, At(10), At(11))};
  EXPECT_TRUE(rp.ExpiredShardGroups(Time::Date(3000, 1, 1)).empty());  // Duration 0

  rp.Duration = base::kHour;
  // Group 1 ends at 10:00 and is kept for one hour, giving 11:00. That is not strictly before
  // 11:00, so it expires only one nanosecond later, as the next check shows.
  EXPECT_TRUE(rp.ExpiredShardGroups(At(11)).empty());
  auto expired = rp.ExpiredShardGroups(At(11, 0, 0, 1));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]->ID, 1u);

  // A group ending at the end-of-time cap with a long retention never
  // wraps around into the past.
  rp.ShardGroups = {Group(3, At(9), Time::MaxUnixNano())};
  rp.Duration = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(rp.ExpiredShardGroups(At(12)).empty());

  rp.ShardGroups[0].DeletedAt = At(12);
  EXPECT_EQ(rp.DeletedShardGroups().size(), 1u);
  EXPECT_TRUE(rp.ExpiredShardGroups(Time::MaxUnixNano()).empty());
}

TEST(UserInfo, Authorize) {
  Data d = Fixture();
  struct Case {
    std::string_view user;
    kestroql::Privilege want;
    bool ok;
  };
  // The writer is refused reading because privileges are matched exactly, and the administrator
  // passes without having a table.
  const Case cases[] = {
      {"admin", PrivilegeRead, true},   {"all", PrivilegeRead, true},
      {"all", PrivilegeWrite, true},    {"writer", PrivilegeRead, false},
      {"writer", PrivilegeWrite, true}, {"reader", PrivilegeRead, true},
      {"reader", PrivilegeWrite, false}, {"other", PrivilegeRead, false},
  };
  for (const Case& c : cases) {
    // The user and privilege are printed on failure, since all cases share this one line.
    EXPECT_EQ(d.User(c.user)->Authorize(c.want, "db"), c.ok) << c.user << " " << int(c.want);
  }
}

TEST(DataLookups, UserPrivileges) {
  Data d = Fixture();
  EXPECT_EQ(*d.UserPrivilege("reader", "db"), PrivilegeRead);
  EXPECT_EQ(*d.UserPrivilege("reader", "db2"), PrivilegeNone);
  // The administrator has no table entry to report, even though Authorize would accept the
  // request.
  EXPECT_EQ(*d.UserPrivilege("admin", "db"), PrivilegeNone);
  EXPECT_TRUE(d.UserPrivilege("nobody", "db").error() == ErrUserNotFound);

  auto table = d.UserPrivileges("reader");
  ASSERT_TRUE(table.has_value());
  (**table)["db3"] = PrivilegeWrite;  // the table itself
  EXPECT_EQ(*d.UserPrivilege("reader", "db3"), PrivilegeWrite);
  // Null in a successful result means the user exists without a table; an unknown user is an error
  // instead.
  EXPECT_EQ(*d.UserPrivileges("admin"), nullptr);
  EXPECT_TRUE(d.UserPrivileges("nobody").error() == ErrUserNotFound);
}

TEST(DataCopies, CloneIsIndependent) {
  Data d = Fixture();
  d.Databases[0].RetentionPolicies[0].Subscriptions = {SubscriptionInfo{"s", "ANY", {"udp://a"}}};
  Data c = d.Clone();
  EXPECT_EQ(c, d);

  // The original is changed after the copy was taken, at the deepest list of the tree, so storage
  // shared at any level on this path would show up in c.
  d.Databases[0].RetentionPolicies[0].ShardGroups[1].Shards[0].Owners.push_back({7});
  d.Databases[0].RetentionPolicies[0].Subscriptions.clear();
  (*d.Users[1].Privileges)["db"] = PrivilegeNone;
  EXPECT_TRUE(c.Databases[0].RetentionPolicies[0].ShardGroups[1].Shards[0].Owners.empty());
  EXPECT_EQ(c.Databases[0].RetentionPolicies[0].Subscriptions.size(), 1u);
  EXPECT_EQ((*c.Users[1].Privileges)["db"], PrivilegeRead);

  // Absent lists stay absent in copies; the user copy is always present.
  Data empty;
  EXPECT_TRUE(empty.CloneDatabases().IsNull());
  EXPECT_FALSE(empty.CloneUsers().IsNull());
  // An error value converts to false when there is no error, so this asserts that the creation
  // succeeded.
  ASSERT_FALSE(empty.CreateDatabase("x"));
  // A new database starts with an absent policy list, and the copy keeps it absent instead of
  // turning it into an empty one.
  EXPECT_TRUE(empty.CloneDatabases()[0].RetentionPolicies.IsNull());
}

}  // namespace
}  // namespace kestrodb::services::meta
