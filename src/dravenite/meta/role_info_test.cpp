// Users and roles of the cluster meta data: membership, the role permission
// test, copies, the snapshot messages and the database user conversion.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravenite/meta/internal/meta.pb.h"
#include "dravenite/meta/role_info.h"
#include "dravenite/meta/user_info.h"

namespace {

using namespace dravenite::meta;
using P = Permission;
using Names = std::vector<std::string>;

TEST(RoleInfoTest, Membership) {
  RoleInfo r;
  // "b" is given twice in one call, so the second must be matched against a name appended moments
  // before, ahead of the sort.
  r.AddUsers(Names{"b", "a", "b"});
  EXPECT_EQ(r.Users, (Names{"a", "b"}));
  r.AddUsers(Names{"a"});
  EXPECT_EQ(r.Users, (Names{"a", "b"}));
  EXPECT_TRUE(r.HasUser("a"));
  EXPECT_FALSE(r.HasUser("A"));
  // "zz" is no member: it is skipped, and the names after it are still removed.
  r.RemoveUsers(Names{"zz", "a"});
  EXPECT_EQ(r.Users, (Names{"b"}));
}

TEST(RoleInfoTest, AuthorizedForMembersOnly) {
  // The two roles differ only in scope. A permission on "" counts for db1 as well, while one on
  // db1 counts neither for "" nor for db2.
  RoleInfo every{"every", ScopedPermissions{{"", {P::ReadData}}}, {"m"}};
  RoleInfo one{"one", ScopedPermissions{{"db1", {P::ReadData}}}, {"m"}};
  struct Case {
    const RoleInfo* role;
    const char* user;
    const char* resource;
    bool want;
  };
  const Case cases[] = {
      {&every, "m", "db1", true}, {&every, "m", "", true},  {&every, "x", "db1", false},
      {&one, "m", "db1", true},   {&one, "m", "", false},   {&one, "m", "db2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.role->Authorized(c.user, c.resource, P::ReadData), c.want)
        << c.role->Name << " " << c.user << " " << c.resource;
  }
  // The role that does not grant db2 comes first, so the list test passes only if the search goes
  // on past a refusing role.
  const RoleInfos roles = {one, every};
  EXPECT_TRUE(Authorized(roles, "m", "db2", P::ReadData));
  EXPECT_FALSE(Authorized(roles, "m", "db2", P::WriteData));
}

TEST(RoleInfoTest, MessageRoundTripAndCopies) {
  // The permissions are given out of ascending order; the decoded role must still compare equal.
  RoleInfo r{"r", ScopedPermissions{{"db1", {P::WriteData, P::ReadData}}}, {"a", "b"}};
  dinternal::RoleInfo msg;
  r.marshal(&msg);
  RoleInfo back;
  back.unmarshal(msg);
  EXPECT_EQ(back, r);

  RoleInfo copy = r.clone();
  // Changes both the member list and the permission map of the copy, since either one could be
  // shared by mistake.
  copy.Users.push_back("c");
  copy.Permissions.Add("db1", {P::Monitor});
  EXPECT_EQ(r.Users.size(), 2u);
  EXPECT_FALSE(r.Permissions.Contains("db1", P::Monitor));
}

TEST(UserInfoTest, EmptySetIsWrittenButNotRead) {
  UserInfo u{"u", "h", {}};
  // Set is used because Add with no permissions would create no entry at all.
  u.Permissions.Set("db1", PermissionsSet{});
  dinternal::UserInfo msg;
  u.marshal(&msg);
  ASSERT_EQ(msg.permissions_size(), 1);
  EXPECT_EQ(msg.permissions(0).resource(), "db1");
  EXPECT_EQ(msg.permissions(0).permissions_size(), 0);
  UserInfo back;
  back.unmarshal(msg);
  // The message holds an entry for db1 without numbers, and decoding skips such entries, so this
  // round trip does not give back an equal map.
  EXPECT_TRUE(back.Permissions.empty());
  EXPECT_EQ(back.Hash, "h");
}

TEST(UserInfoTest, KestroDBUserAdminOnlyFromOwnClusterWideViewAdmin) {
  UserInfo admin{"a", "h", ScopedPermissions{{"", {P::ViewAdmin}}}};
  // Same permission as above but held on one database, which must not make an administrator.
  UserInfo scoped{"s", "h", ScopedPermissions{{"db1", {P::ViewAdmin}}}};
  auto a = admin.KestroDBUser();
  auto s = scoped.KestroDBUser();
  EXPECT_TRUE(a.Admin);
  EXPECT_FALSE(s.Admin);
  EXPECT_EQ(a.Name, "a");
  EXPECT_EQ(a.Hash, "h");
  // Privileges must be present yet empty: the scoped permissions are not carried over as database
  // privileges.
  ASSERT_TRUE(a.Privileges.has_value());
  EXPECT_TRUE(a.Privileges->empty());
  EXPECT_TRUE(s.Privileges->empty());
}

TEST(UserInfoTest, TextFormNeverShowsTheHash) {
  UserInfo u{"alice", "$2a$10$secrethash", ScopedPermissions{{"", {P::ReadData}}}};
  std::ostringstream os;
  os << u;
  EXPECT_NE(os.str().find("alice"), std::string::npos);
  // Searches for just the tail of the hash, so output that shows it shortened at the front fails
  // too.
  EXPECT_EQ(os.str().find("secrethash"), std::string::npos);
}

}  // namespace
