/*
 * Exercises the operations that change a Data, mostly starting from one that holds a single
 * database named "db". The tests check return values, the resulting records and what a failed or
 * repeated call leaves alone. Where deletion times matter, a scoped clock replaces the current
 * time. An error converts to true, so EXPECT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include "kestrodb/services/meta/clock.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/errors.h"

namespace kestrodb::services::meta {
namespace {

constexpr base::Duration kDay = 24 * base::kHour;

// Leaving `sgd` at 0 asks CreateRetentionPolicy to derive the shard group duration.
RetentionPolicyInfo Policy(std::string name, base::Duration duration, std::int64_t replica = 1,
                           base::Duration sgd = 0) {
  RetentionPolicyInfo rp;
  rp.Name = std::move(name);
  rp.Duration = duration;
  rp.ReplicaN = replica;
  rp.ShardGroupDuration = sgd;
  return rp;
}

// The database has no policies and no default, so tests that need either must add them.
Data WithDatabase() {
  Data d;
  EXPECT_FALSE(d.CreateDatabase("db"));
  return d;
}

TEST(Mutations, DerivedShardGroupDuration) {
  // Walks the boundaries of the derivation: under 2 days gives an hour, from 2 days a day, from
  // 180 days a week. A duration of 0 gives a week as well, while a negative one falls into the
  // lowest step.
  const std::pair<base::Duration, base::Duration> cases[] = {
      {0, 7 * kDay},
      {base::kHour, base::kHour},
      {47 * base::kHour + 59 * base::kMinute, base::kHour},
      {2 * kDay, kDay},
      {179 * kDay, kDay},
      {180 * kDay, 7 * kDay},
      {-base::kHour, base::kHour},
  };
  for (auto [d, want] : cases) EXPECT_EQ(DerivedShardGroupDuration(d), want) << d;
}

TEST(Mutations, CreateAndDropDatabase) {
  Data d;
  EXPECT_TRUE(d.CreateDatabase("") == ErrDatabaseNameRequired);
  EXPECT_FALSE(d.CreateDatabase("db"));
  // The repeat succeeds, and the size check below shows that it added nothing.
  EXPECT_FALSE(d.CreateDatabase("db"));
  ASSERT_EQ(d.Databases.size(), 1u);
  EXPECT_TRUE(d.Databases[0].RetentionPolicies.IsNull());

  // Dropping a database removes the grants on it, so a database created
  // later under the same name starts without them.
  ASSERT_FALSE(d.CreateUser("u", "h", false));
  ASSERT_FALSE(d.SetPrivilege("u", "db", kestroql::PrivilegeAll));
  // No database "other" exists; the grant is there to show that dropping "db" leaves grants on
  // other names in place.
  ASSERT_FALSE(d.SetPrivilege("u", "other", kestroql::PrivilegeRead));
  EXPECT_FALSE(d.DropDatabase("db"));
  // Dropping a database that is already gone also succeeds.
  EXPECT_FALSE(d.DropDatabase("db"));
  EXPECT_TRUE(d.Databases.empty());
  // Emptied by removal, the list stays present, unlike one that was never filled.
  EXPECT_FALSE(d.Databases.IsNull());
  EXPECT_EQ(d.Users[0].Privileges->count("db"), 0u);
  EXPECT_EQ(d.Users[0].Privileges->at("other"), kestroql::PrivilegeRead);
}

TEST(Mutations, CreateRetentionPolicy) {
  Data d = WithDatabase();

  RetentionPolicyInfo zero = Policy("rp", base::kHour, 0);
  EXPECT_TRUE(d.CreateRetentionPolicy("db", &zero) == ErrReplicationFactorTooLow);
  EXPECT_EQ(zero.ShardGroupDuration, 0);  // untouched by the failed call

  RetentionPolicyInfo rp = Policy("rp", 30 * kDay);
  // Gives the request a shard group so that the check on the stored policy can show it was not
  // copied.
  rp.ShardGroups = {ShardGroupInfo{}};
  EXPECT_FALSE(d.CreateRetentionPolicy("db", &rp));
  EXPECT_EQ(rp.ShardGroupDuration, kDay);  // filled for the caller
  EXPECT_FALSE(d.CreateRetentionPolicy("db", &rp));  // same values: no change
  const DatabaseInfo& db = *d.Database("db");
  ASSERT_EQ(db.RetentionPolicies.size(), 1u);
  EXPECT_TRUE(db.RetentionPolicies[0].ShardGroups.IsNull());
  // Creating the first policy does not make it the default.
  EXPECT_EQ(db.DefaultRetentionPolicy, "");

  // Differs from the stored "rp" in its replication factor alone, which is enough for a conflict.
  RetentionPolicyInfo other = Policy("rp", 30 * kDay, 2);
  EXPECT_TRUE(d.CreateRetentionPolicy("db", &other) == ErrRetentionPolicyExists);

  RetentionPolicyInfo missing = Policy("rp", 0);
  base::Error err = d.CreateRetentionPolicy("nodb", &missing);
  EXPECT_EQ(err.Text(), "database not found: nodb");
  EXPECT_EQ(missing.ShardGroupDuration, 7 * kDay);  // filled even on failure
}

TEST(Mutations, CreateRetentionPolicyWithEmptyName) {
  Data d = WithDatabase();
  RetentionPolicyInfo rp = Policy("", 0);
  EXPECT_FALSE(d.CreateRetentionPolicy("db", &rp));
  const DatabaseInfo& db = *d.Database("db");
  // The empty name was stored as "autogen", still without becoming the default.
  ASSERT_EQ(db.RetentionPolicies.size(), 1u);
  EXPECT_EQ(db.RetentionPolicies[0].Name, "autogen");
  EXPECT_EQ(db.DefaultRetentionPolicy, "");

  // Asking again with an empty name finds that "autogen" instead of adding
  // a second one, even though it is not the default.
  RetentionPolicyInfo again = Policy("", 0);
  EXPECT_FALSE(d.CreateRetentionPolicy("db", &again));
  EXPECT_EQ(d.Database("db")->RetentionPolicies.size(), 1u);
  // The fallback to "autogen" compares settings too, so 3 replicas against the stored 1 is a
  // conflict, not a second policy.
  RetentionPolicyInfo different = Policy("", 0, 3);
  EXPECT_TRUE(d.CreateRetentionPolicy("db", &different) == ErrRetentionPolicyExists);

  // With a default set, an empty name is the default policy.
  ASSERT_FALSE(d.SetDefaultRetentionPolicy("db", "autogen"));
  EXPECT_FALSE(d.CreateRetentionPolicy("db", &again));
  EXPECT_EQ(d.Database("db")->RetentionPolicies.size(), 1u);
}

TEST(Mutations, UpdateRetentionPolicy) {
  Data d = WithDatabase();
  // Two-hour groups differ from the 1 day derived for 30 days, which makes the reset by the rename
  // below visible.
  RetentionPolicyInfo rp = Policy("rp", 30 * kDay, 1, 2 * base::kHour);
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &rp));
  RetentionPolicyInfo two = Policy("two", 0);
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &two));
  // Looks the policy up afresh on each use, as its name changes during the test.
  auto policy = [&](std::string_view name) { return d.Database("db")->RetentionPolicy(name); };

  // Renaming alone still resets the shard-group duration from the duration.
  RetentionPolicyUpdate rename;
  rename.SetName("renamed");
  EXPECT_FALSE(d.UpdateRetentionPolicy("db", "rp", rename));
  ASSERT_NE(policy("renamed"), nullptr);
  EXPECT_EQ(policy("renamed")->ShardGroupDuration, kDay);

  struct Case {
    const char* what;
    std::string name;
    RetentionPolicyUpdate update;
    base::Error want;
  };
  RetentionPolicyUpdate too_short, taken, no_replica, empty_name;
  too_short.SetDuration(30 * base::kMinute);
  taken.SetName("two");
  no_replica.SetReplicaN(0);
  empty_name.SetName("");
  const Case failures[] = {
      {"duration below an hour", "renamed", too_short, ErrRetentionPolicyDurationTooLow},
      {"name in use", "renamed", taken, ErrRetentionPolicyNameExists},
      {"replication factor 0", "renamed", no_replica, ErrReplicationFactorTooLow},
      {"empty new name", "renamed", empty_name, ErrRetentionPolicyNameRequired},
  };
  for (const Case& c : failures) {
    // Comparing with a full copy shows that a rejected update leaves no part of itself behind.
    Data before = d;
    EXPECT_TRUE(d.UpdateRetentionPolicy("db", c.name, c.update) == c.want) << c.what;
    EXPECT_EQ(d, before) << c.what;
  }
  // The database is looked up before the policy, so its absence is what gets reported.
  EXPECT_EQ(d.UpdateRetentionPolicy("nodb", "rp", {}).Text(), "database not found: nodb");
  EXPECT_EQ(d.UpdateRetentionPolicy("db", "gone", {}).Text(), "retention policy not found: gone");

  RetentionPolicyUpdate forever;
  // A duration of 0 passes the one-hour minimum and derives groups of 7 days.
  forever.SetDuration(0);
  forever.SetReplicaN(3);
  EXPECT_FALSE(d.UpdateRetentionPolicy("db", "renamed", forever));
  EXPECT_EQ(policy("renamed")->ShardGroupDuration, 7 * kDay);
  EXPECT_EQ(policy("renamed")->ReplicaN, 3);

  RetentionPolicyUpdate explicit_sgd;
  // A given value wins over the 7 days that would otherwise be derived from the duration of 0.
  explicit_sgd.SetShardGroupDuration(5 * base::kHour);
  EXPECT_FALSE(d.UpdateRetentionPolicy("db", "renamed", explicit_sgd));
  EXPECT_EQ(policy("renamed")->ShardGroupDuration, 5 * base::kHour);

  // The default selected by an empty name cannot be renamed to its own name.
  ASSERT_FALSE(d.SetDefaultRetentionPolicy("db", "renamed"));
  RetentionPolicyUpdate same;
  same.SetName("renamed");
  // The empty name selects "renamed", but the check compares the new name with the empty text
  // passed in, so it finds the policy's own name in use.
  EXPECT_TRUE(d.UpdateRetentionPolicy("db", "", same) == ErrRetentionPolicyNameExists);

  // Renaming the default keeps the database's default on it.
  RetentionPolicyUpdate again;
  again.SetName("main");
  EXPECT_FALSE(d.UpdateRetentionPolicy("db", "", again));
  EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "main");
}

TEST(Mutations, DefaultAndDropRetentionPolicy) {
  Data d = WithDatabase();
  // The empty name stands for "autogen", which does not exist yet, and the error names it.
  base::Error err = d.SetDefaultRetentionPolicy("db", "");
  EXPECT_EQ(err.Text(), "retention policy not found: autogen");
  EXPECT_EQ(d.SetDefaultRetentionPolicy("nodb", "x").Text(), "database not found: nodb");

  // Stored as "autogen", so the empty name given to SetDefaultRetentionPolicy below can now be
  // found.
  RetentionPolicyInfo rp = Policy("", 0);
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &rp));
  RetentionPolicyInfo keep = Policy("keep", 0);
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &keep));
  EXPECT_FALSE(d.SetDefaultRetentionPolicy("db", ""));
  EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "autogen");

  // Dropping from a missing database, or dropping a missing policy, succeeds without effect.
  EXPECT_FALSE(d.DropRetentionPolicy("nodb", "autogen"));
  EXPECT_FALSE(d.DropRetentionPolicy("db", "missing"));
  EXPECT_FALSE(d.DropRetentionPolicy("db", "autogen"));
  ASSERT_EQ(d.Database("db")->RetentionPolicies.size(), 1u);
  EXPECT_EQ(d.Database("db")->RetentionPolicies[0].Name, "keep");
  // The default no longer points at a policy that is gone.
  EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "");
}

TEST(Mutations, ShardGroups) {
  Data d = WithDatabase();
  // Two policies with different group lengths get groups for the same instant, to compare how each
  // aligns it.
  RetentionPolicyInfo hourly = Policy("hourly", base::kHour, 1, base::kHour);
  RetentionPolicyInfo weekly = Policy("weekly", 0, 1, 7 * kDay);
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &hourly));
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &weekly));
  const Time t = Time::Date(2016, 5, 4, 13, 27);

  ASSERT_FALSE(d.CreateShardGroup("db", "hourly", t));
  ASSERT_FALSE(d.CreateShardGroup("db", "weekly", t));
  // These references stay valid because no policy is added or removed after this point. The groups
  // inside do move, so they are always reached by index.
  const RetentionPolicyInfo& h = *d.Database("db")->RetentionPolicy("hourly");
  const RetentionPolicyInfo& w = *d.Database("db")->RetentionPolicy("weekly");
  ASSERT_EQ(h.ShardGroups.size(), 1u);
  EXPECT_EQ(h.ShardGroups[0].StartTime, Time::Date(2016, 5, 4, 13));
  EXPECT_EQ(h.ShardGroups[0].EndTime, Time::Date(2016, 5, 4, 14));
  // Seven-day groups begin on a Monday: 4 May 2016 is a Wednesday, so the group runs from 2 May to
  // 9 May.
  EXPECT_EQ(w.ShardGroups[0].StartTime, Time::Date(2016, 5, 2));
  EXPECT_EQ(w.ShardGroups[0].EndTime, Time::Date(2016, 5, 9));
  EXPECT_EQ(h.ShardGroups[0].ID, 1u);
  // The second policy continues the numbering, as the counter is shared across policies.
  EXPECT_EQ(w.ShardGroups[0].ID, 2u);
  ASSERT_EQ(w.ShardGroups[0].Shards.size(), 1u);
  EXPECT_EQ(w.ShardGroups[0].Shards[0].ID, 2u);
  EXPECT_TRUE(w.ShardGroups[0].Shards[0].Owners.IsNull());

  // A covered time changes nothing, counters included.
  ASSERT_FALSE(d.CreateShardGroup("db", "hourly", t.Add(base::kMinute)));
  EXPECT_EQ(d.MaxShardGroupID, 2u);
  EXPECT_EQ(d.MaxShardID, 2u);

  // An earlier group sorts before the existing one.
  ASSERT_FALSE(d.CreateShardGroup("db", "hourly", t.Add(-2 * base::kHour)));
  EXPECT_EQ(h.ShardGroups[0].ID, 3u);

  // Fixes the time that deletions record. The inner clock below replaces it for its block, after
  // which this one applies again, as the last check of the test relies on.
  ScopedClock clock([] { return Time::Date(2020, 1, 1); });
  EXPECT_FALSE(d.DeleteShardGroup("db", "hourly", 1));
  EXPECT_EQ(h.ShardGroups[1].DeletedAt, Time::Date(2020, 1, 1));
  {
    ScopedClock later([] { return Time::Date(2021, 1, 1); });
    EXPECT_FALSE(d.DeleteShardGroup("db", "hourly", 1));  // again: moves DeletedAt
    EXPECT_EQ(h.ShardGroups[1].DeletedAt, Time::Date(2021, 1, 1));
  }
  EXPECT_TRUE(d.DeleteShardGroup("db", "hourly", 99) == ErrShardGroupNotFound);
  EXPECT_EQ(d.DeleteShardGroup("db", "nope", 1).Text(), "retention policy not found: nope");
  EXPECT_EQ(d.CreateShardGroup("nodb", "hourly", t).Text(), "database not found: nodb");

  // After deletion the same time gets a new group; both stay listed.
  ASSERT_FALSE(d.CreateShardGroup("db", "hourly", t));
  EXPECT_EQ(h.ShardGroups.size(), 3u);
  EXPECT_EQ(d.MaxShardGroupID, 4u);

  // Dropping a group's only shard deletes the group.
  Data before = d;
  // No shard has this ID, so the Data must equal the copy.
  d.DropShard(999);
  EXPECT_EQ(d, before);
  // Shard 2 is the weekly group's only one.
  d.DropShard(2);
  EXPECT_TRUE(w.ShardGroups[0].Shards.empty());
  // The emptied shard list is still present, so it would be written as [] and not as null.
  EXPECT_FALSE(w.ShardGroups[0].Shards.IsNull());
  EXPECT_EQ(w.ShardGroups[0].DeletedAt, Time::Date(2020, 1, 1));
}

TEST(Mutations, ShardGroupEndIsCappedAtTheLastUnixNanosecond) {
  Data d = WithDatabase();
  RetentionPolicyInfo rp = Policy("rp", 0, 1, 7 * kDay);
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &rp));
  // The week holding 10 April 2262 would end on 14 April, beyond 11 April 23:47 UTC, where signed
  // 64-bit nanoseconds since 1970 run out.
  ASSERT_FALSE(d.CreateShardGroup("db", "rp", Time::Date(2262, 4, 10)));
  const ShardGroupInfo& g = d.Database("db")->RetentionPolicies[0].ShardGroups[0];
  EXPECT_EQ(g.EndTime, Time::MaxUnixNano());
  // The cap must not produce an empty or reversed range.
  EXPECT_TRUE(g.StartTime.Before(g.EndTime));
  EXPECT_EQ(g.EndTime.UnixNano(), std::numeric_limits<std::int64_t>::max());
}

TEST(Mutations, ContinuousQueriesAndSubscriptions) {
  Data d = WithDatabase();
  RetentionPolicyInfo rp = Policy("rp", 0);
  ASSERT_FALSE(d.CreateRetentionPolicy("db", &rp));

  EXPECT_FALSE(d.CreateContinuousQuery("db", "cq", "SELECT mean(v) INTO x FROM y"));
  // The same name with the same text is a repeat and succeeds.
  EXPECT_FALSE(d.CreateContinuousQuery("db", "cq", "SELECT mean(v) INTO x FROM y"));
  // Texts compare exactly: a change of case can change what a query matches.
  EXPECT_TRUE(d.CreateContinuousQuery("db", "cq", "select mean(v) into x from y") ==
              ErrContinuousQueryExists);
  EXPECT_EQ(d.Database("db")->ContinuousQueries.size(), 1u);
  EXPECT_EQ(d.CreateContinuousQuery("nodb", "cq", "q").Text(), "database not found: nodb");
  EXPECT_TRUE(d.DropContinuousQuery("db", "other") == ErrContinuousQueryNotFound);
  EXPECT_FALSE(d.DropContinuousQuery("db", "cq"));
  EXPECT_TRUE(d.Database("db")->ContinuousQueries.empty());

  EXPECT_FALSE(d.CreateSubscription("db", "rp", "s", "ANY", {"udp://a:1", "udp://b:1"}));
  // A name already taken within the policy is refused, whatever the mode and destinations.
  EXPECT_TRUE(d.CreateSubscription("db", "rp", "s", "ALL", {}) == ErrSubscriptionExists);
  EXPECT_EQ(d.CreateSubscription("db", "x", "s", "ALL", {}).Text(),
            "retention policy not found: x");
  // Stays valid to the end of the test, since the policy list does not change; the last check sees
  // the removal through it.
  const auto& subs = d.Database("db")->RetentionPolicies[0].Subscriptions;
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Destinations.size(), 2u);
  EXPECT_TRUE(d.DropSubscription("db", "rp", "t") == ErrSubscriptionNotFound);
  EXPECT_FALSE(d.DropSubscription("db", "rp", "s"));
  EXPECT_TRUE(subs.empty());
}

TEST(Mutations, Users) {
  Data d;
  EXPECT_TRUE(d.CreateUser("", "h", false) == ErrUsernameRequired);
  EXPECT_FALSE(d.CreateUser("u", "h", false));
  // Refused, so the hash and admin flag of the existing user stay as they were.
  EXPECT_TRUE(d.CreateUser("u", "h2", true) == ErrUserExists);
  // Unset, not an empty map, until the first grant.
  EXPECT_FALSE(d.Users[0].Privileges.has_value());

  EXPECT_FALSE(d.UpdateUser("u", "h3"));
  EXPECT_EQ(d.Users[0].Hash, "h3");
  EXPECT_FALSE(d.SetAdminPrivilege("u", true));
  EXPECT_TRUE(d.Users[0].Admin);
  // PrivilegeNone is stored as an entry like other levels and does not remove the grant. The
  // database need not exist.
  EXPECT_FALSE(d.SetPrivilege("u", "anydb", kestroql::PrivilegeNone));
  EXPECT_EQ(d.Users[0].Privileges->at("anydb"), kestroql::PrivilegeNone);

  // The four calls run while the list is built. User "u" still exists, so the errors come from the
  // unknown name and not from an empty user list.
  for (base::Error err : {d.UpdateUser("x", "h"), d.SetAdminPrivilege("x", true),
                          d.SetPrivilege("x", "db", kestroql::PrivilegeRead), d.DropUser("x")}) {
    EXPECT_TRUE(err == ErrUserNotFound);
  }
  EXPECT_FALSE(d.DropUser("u"));
  EXPECT_TRUE(d.Users.empty());
}

TEST(Mutations, NewShardOwner) {
  ShardInfo shard{7, {}};
  // Nodes 2 and 3 tie for the lowest count, and the checks accept either.
  std::map<std::uint64_t, std::int64_t> counts{{1, 3}, {2, 1}, {3, 1}};
  auto id = NewShardOwner(shard, counts);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(*id == 2 || *id == 3);
  // The chosen node's count went from 1 to 2 in the caller's map, which leaves the other tied node
  // as the lowest for the next call.
  EXPECT_EQ(counts[*id], 2);
  auto next = NewShardOwner(shard, counts);
  EXPECT_NE(*next, *id);  // spreads over the least loaded

  std::map<std::uint64_t, std::int64_t> none;
  auto err = NewShardOwner(shard, none);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "cannot reassign shard 7 due to lack of data nodes");
  // A failed call must not add an entry to the map.
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kestrodb::services::meta
