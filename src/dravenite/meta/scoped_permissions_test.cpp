/*
 * Pins how a map from resource names to permission sets is built, queried, compared, converted to
 * and from names, and serialized. Two conventions run through the cases: the empty resource name
 * stands for the cluster as a whole, and a resource may be present with an empty set, which some
 * operations keep and others drop. Expected maps are written with the braced constructor, which
 * keeps empty entries where Add does not, so equality also checks which resources are present. The
 * serialization cases go through plain entry lists as well as the protobuf messages, since these
 * are separate entry points.
 */
#include "dravenite/meta/scoped_permissions.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravenite/meta/internal/meta.pb.h"

namespace dravenite::meta {
namespace {

using P = Permission;

TEST(ScopedPermissions, AddCreatesEntriesOnlyWhenGivenPermissions) {
  ScopedPermissions sp;
  // An empty list must not leave a db1 key behind, or the map would no longer count as empty.
  sp.Add("db1", {});
  EXPECT_TRUE(sp.empty());
  // The repeated WriteData collapses, and the later DropData joins the same entry instead of
  // replacing it. The list then comes out in set order, not in the order of the calls.
  sp.Add("db1", {P::WriteData, P::ReadData, P::WriteData});
  sp.Add("", {P::ViewAdmin});
  sp.Add("db1", {P::DropData});
  EXPECT_EQ(sp, (ScopedPermissions{{"", {P::ViewAdmin}}, {"db1", {P::DropData, P::ReadData, P::WriteData}}}));
  ASSERT_NE(sp.Find("db1"), nullptr);
  EXPECT_EQ(sp.Find("db1")->list(), (std::vector<P>{P::DropData, P::ReadData, P::WriteData}));
  EXPECT_EQ(sp.Find("db2"), nullptr);
}

TEST(ScopedPermissions, DeleteLeavesAnEmptyEntryAndIgnoresAbsentResources) {
  ScopedPermissions sp{{"db1", {P::ReadData, P::WriteData}}};
  // A lookup that inserts missing keys would leave db2 with an empty set, hence the checks on both
  // the size and the pointer.
  sp.Delete("db2", {P::ReadData});
  EXPECT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp.Find("db2"), nullptr);
  // Monitor is not held by db1. It is ignored, and ReadData from the same call still goes.
  sp.Delete("db1", {P::ReadData, P::Monitor});
  EXPECT_EQ(sp, (ScopedPermissions{{"db1", {P::WriteData}}}));
  // Taking the last permission away keeps the key, so Delete does not undo an Add that created the
  // entry.
  sp.Delete("db1", {P::WriteData});
  ASSERT_NE(sp.Find("db1"), nullptr);
  EXPECT_TRUE(sp.Find("db1")->empty());
}

TEST(ScopedPermissions, EmptyResourceCountsForEveryDatabaseButNotTheReverse) {
  ScopedPermissions cluster{{"", {P::ReadData}}};
  ScopedPermissions db1{{"db1", {P::ReadData}}};
  // Contains falls back to the empty resource, while contains looks at the named resource alone.
  // With ReadData on "" the question about db1 is therefore true for the first and false for the
  // second. A grant on db1 says nothing about "", and names compare with case, so DB1 is a
  // different resource.
  struct Case {
    const ScopedPermissions* sp;
    const char* resource;
    P p;
    bool contains, exact;
  } cases[] = {
      {&cluster, "db1", P::ReadData, true, false},
      {&cluster, "", P::ReadData, true, true},
      {&cluster, "db1", P::WriteData, false, false},
      {&db1, "db1", P::ReadData, true, true},
      {&db1, "", P::ReadData, false, false},
      {&db1, "db2", P::ReadData, false, false},
      {&db1, "DB1", P::ReadData, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sp->Contains(c.resource, c.p), c.contains) << *c.sp << " " << c.resource << " " << c.p;
    EXPECT_EQ(c.sp->contains(c.resource, c.p), c.exact) << *c.sp << " " << c.resource << " " << c.p;
  }
  // NoPermissions is not granted implicitly: with no entry to hold it, the answer is false.
  EXPECT_FALSE(ScopedPermissions().Contains("", P::NoPermissions));
}

TEST(ScopedPermissions, MatchesLooksOnlyAtTheOthersResources) {
  ScopedPermissions have{{"", {P::ViewAdmin}}, {"db1", {P::ReadData}}};
  // The first case holds although the left side also has "", which the other lacks, so surplus
  // entries on the left do not count. An empty other passes because it has nothing to check. A
  // resource listed with an empty set is still checked, and fails against a set that holds
  // ReadData.
  struct Case {
    ScopedPermissions other;
    bool want;
  } cases[] = {
      {{{"db1", {P::ReadData}}}, true},
      {{}, true},
      {{{"", {P::ViewAdmin}}, {"db1", {P::ReadData}}}, true},
      {{{"db1", {P::ReadData, P::WriteData}}}, false},
      {{{"db1", {}}}, false},
      {{{"db2", {P::ReadData}}}, false},
      {{{"", {P::ReadData}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(have.Matches(c.other), c.want) << c.other;
  // An empty set matches only an empty set.
  ScopedPermissions empty_entry{{"db1", {}}};
  EXPECT_TRUE(empty_entry.Matches(ScopedPermissions{{"db1", {}}}));
  EXPECT_FALSE(empty_entry.Matches(ScopedPermissions{{"db1", {P::ReadData}}}));
}

TEST(ScopedPermissions, CloneSharesNothing) {
  ScopedPermissions a{{"db1", {P::ReadData}}};
  ScopedPermissions b = a.Clone();
  // One change goes to an existing set and one adds a key, so sharing of either the map or its
  // sets would show up in a.
  b.Add("db1", {P::WriteData});
  b.Add("db2", {P::ReadData});
  EXPECT_EQ(a, (ScopedPermissions{{"db1", {P::ReadData}}}));
}

TEST(ScopedPermissions, MarshalWritesOneEntryPerResourceEmptyOnesIncluded) {
  ScopedPermissions sp{{"", {P::ViewAdmin, P::Monitor}}, {"db1", {}}, {"db2", {P::ReadData}}};
  // The literals tie the permissions to their stored numbers: 1 is ViewAdmin, 8 is ReadData and 15
  // is Monitor. Renumbering the enum fails here before it can change the meaning of stored data.
  std::vector<ScopedPermissionEntry> want = {
      {"", {1, 15}}, {"db1", {}}, {"db2", {8}}};
  EXPECT_EQ(sp.marshal(), want);
}

TEST(ScopedPermissions, MarshalLeavesOutNumbersTheMessageCannotHold) {
  // 2^32 + 8 would read back as ReadData if it were cut to 32 bits.
  auto huge = static_cast<P>((std::int64_t{1} << 32) + 8);
  // INT32_MIN is the lowest number that still fits, so it stays and sorts ahead of 15. The number
  // that does not fit is dropped alone, and its entry and neighbours remain.
  ScopedPermissions sp{{"db1", {huge, P::Monitor, static_cast<P>(INT32_MIN)}}};
  std::vector<ScopedPermissionEntry> want = {{"db1", {INT32_MIN, 15}}};
  EXPECT_EQ(sp.marshal(), want);
  dinternal::RoleInfo msg;
  // The protobuf path is checked separately from marshal, because a narrowing there would bring
  // ReadData back as a permission nobody granted.
  sp.marshalTo(msg.mutable_permissions());
  ScopedPermissions back;
  back.unmarshalFrom(msg.permissions());
  EXPECT_FALSE(back.Contains("db1", P::ReadData));
  EXPECT_EQ(back, (ScopedPermissions{{"db1", {static_cast<P>(INT32_MIN), P::Monitor}}}));
}

TEST(ScopedPermissions, UnmarshalSortsMergesAndSkipsEntriesWithoutNumbers) {
  // The two db1 entries merge: 9, 8, 9 and 3 become 3, 8, 9. Numbers without a name, such as 99
  // and -1, are kept rather than refused. The entry for "" has no numbers and leaves the existing
  // ViewAdmin alone.
  std::vector<ScopedPermissionEntry> in = {
      {"db1", {9, 8, 9}}, {"", {}}, {"db1", {3}}, {"db2", {99, -1}}};
  ScopedPermissions sp{{"", {P::ViewAdmin}}};  // decoding adds to what is there
  sp.unmarshal(in);
  EXPECT_EQ(sp, (ScopedPermissions{{"", {P::ViewAdmin}},
                                   {"db1", {P::CreateDatabase, P::ReadData, P::WriteData}},
                                   {"db2", {static_cast<P>(-1), static_cast<P>(99)}}}));
  ScopedPermissions empty;
  empty.unmarshal(std::vector<ScopedPermissionEntry>{{"db1", {}}});
  EXPECT_TRUE(empty.empty());
}

TEST(ScopedPermissions, RoundTripsThroughTheSnapshotMessages) {
  ScopedPermissions sp{{"", {P::ViewAdmin}}, {"db1", {P::ReadData, P::WriteData}}, {"db2", {}}};
  dinternal::UserInfo msg;
  // The message requires name and hash, so the parse further down would fail without them.
  msg.set_name("u");
  msg.set_hash("h");
  sp.marshalTo(msg.mutable_permissions());
  ASSERT_EQ(msg.permissions_size(), 3);
  // The empty resource is written, not left absent.
  EXPECT_TRUE(msg.permissions(0).has_resource());
  EXPECT_EQ(msg.permissions(0).resource(), "");
  // db2 still takes an entry in the message, although that entry holds no numbers.
  EXPECT_EQ(msg.permissions(2).permissions_size(), 0);

  dinternal::UserInfo back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  ScopedPermissions got;
  got.unmarshalFrom(back.permissions());
  // The entry without numbers does not come back.
  EXPECT_EQ(got, (ScopedPermissions{{"", {P::ViewAdmin}}, {"db1", {P::ReadData, P::WriteData}}}));

  // A peer's out-of-order, repeated numbers come out as a proper set.
  dinternal::RoleInfo role;
  auto* e = role.add_permissions();
  e->set_resource("db1");
  for (int n : {9, 8, 8}) e->add_permissions(n);
  ScopedPermissions from_role;
  from_role.unmarshalFrom(role.permissions());
  EXPECT_EQ(from_role, (ScopedPermissions{{"db1", {P::ReadData, P::WriteData}}}));
}

TEST(AddAdminPermissions, AddsTheTwelveAdministratorPermissionsOnTheEmptyResource) {
  ScopedPermissions sp;
  AddAdminPermissions(sp);
  ASSERT_EQ(sp.size(), 1u);
  ASSERT_NE(sp.Find(""), nullptr);
  std::vector<std::int64_t> got;
  for (P p : *sp.Find("")) got.push_back(static_cast<std::int64_t>(p));
  // The numbers are spelled out so that a change to the administrator set has to be made here too.
  // 5, 10 and 11 are left out on purpose of the check: finding one of them is a failure.
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7, 8, 9, 12, 13, 14, 15}));
  // Existing permissions stay.
  ScopedPermissions more{{"", {P::CopyShard}}, {"db1", {P::ReadData}}};
  AddAdminPermissions(more);
  // CopyShard is not one of the twelve, so the merged set has 12 + 1 = 13 members.
  EXPECT_EQ(more.Find("")->size(), 13u);
  EXPECT_TRUE(more.Contains("", P::CopyShard));
  EXPECT_EQ(*more.Find("db1"), PermissionsSet{P::ReadData});
}

TEST(Permissions, ConvertsNamesToScopedPermissions) {
  // The doubled ViewAdmin collapses into one, and db2 has no names and so yields no entry. Three
  // resources go in and two come out.
  Permissions names{{"", {"CreateDatabase", "ViewAdmin", "ViewAdmin"}},
                    {"db1", {"WriteData", "ReadData"}},
                    {"db2", {}}};
  auto sp = names.ScopedPermissions();
  ASSERT_TRUE(sp.has_value()) << sp.error().Text();
  EXPECT_EQ(*sp, (ScopedPermissions{{"", {P::ViewAdmin, P::CreateDatabase}},
                                    {"db1", {P::ReadData, P::WriteData}}}));
  auto empty = Permissions{{"db1", {}}}.ScopedPermissions();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Permissions, RefusesUnknownNamesAndClusterOnlyPermissionsOnADatabase) {
  // One bad name fails the whole conversion, even next to a good one such as ReadData. Names are
  // matched exactly, without trimming or case folding. The resource is quoted and escaped in the
  // message but an invalid name is printed bare, which is why the last text has two spaces.
  struct Case {
    Permissions in;
    std::string text;
  } cases[] = {
      {{{"db1", {"CreateDatabase"}}},
       "cluster-only permission \"CreateDatabase\" cannot be associated with resource \"db1\""},
      {{{"db1", {"ReadData", "CopyShard"}}},
       "cluster-only permission \"CopyShard\" cannot be associated with resource \"db1\""},
      {{{"my\"db", {"Rebalance"}}},
       "cluster-only permission \"Rebalance\" cannot be associated with resource \"my\\\"db\""},
      {{{"", {"ReadData", "readdata"}}}, "invalid permission: readdata"},
      {{{"db1", {" ReadData"}}}, "invalid permission:  ReadData"},
  };
  for (const auto& c : cases) {
    auto got = c.in.ScopedPermissions();
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
  }
  // Every cluster-only permission is refused on a database and taken on "".
  for (P p : clusterOnlyPermissions()) {
    std::string name(String(p));
    Permissions on_db{{"db1", {name}}};
    EXPECT_FALSE(on_db.ScopedPermissions().has_value()) << name;
    Permissions on_cluster{{"", {name}}};
    auto ok = on_cluster.ScopedPermissions();
    ASSERT_TRUE(ok.has_value()) << name;
    // The exact lookup shows that the permission landed on "" itself.
    EXPECT_TRUE(ok->contains("", p));
  }
}

TEST(Permissions, FromScopedPermissionsWritesNamesAndKeepsOtherResources) {
  Permissions names{{"db9", {"Monitor"}}, {"db1", {"stale"}}};
  // Resources in sp replace the names stored for them, so "stale" goes, while db9 is not in sp and
  // stays. The unnamed number 99 is written as NoPermissions and cannot be recovered from the
  // names. The empty db2 is kept here, unlike in the opposite conversion.
  ScopedPermissions sp{{"", {P::ViewAdmin, static_cast<P>(99)}}, {"db1", {P::ReadData}}, {"db2", {}}};
  names.FromScopedPermissions(sp);
  EXPECT_EQ(names, (Permissions{{"", {"ViewAdmin", "NoPermissions"}},
                                {"db1", {"ReadData"}},
                                {"db2", {}},
                                {"db9", {"Monitor"}}}));
}

}  // namespace
}  // namespace dravenite::meta
