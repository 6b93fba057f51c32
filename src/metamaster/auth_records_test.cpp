/*
 * Checks the JSON the auth client sends and reads: request bodies from MarshalApiRequest, user
 * lists from ParseUsersResponse, and role lists from Roles::UnmarshalJSON with the per-user view
 * AssignmentsOf makes of them. Requests are compared as exact text, so key order, nulls and
 * left-out members all count. Replies are read leniently as to missing lists and unknown keys, but
 * a wrong shape must fail. The tests share no state, and parsing goes through no server.
 */
#include "metamaster/auth_records.h"

#include <gtest/gtest.h>

#include <string>

namespace metamaster {
namespace {

using dravenite::meta::Permission;
using dravenite::meta::PermissionsSet;
using dravenite::meta::ScopedPermissions;

TEST(ApiRequestJSON, MembersInFieldOrderWithNullsAndOmissions) {
  // One request with its exact body; the name shows up in the failure trace.
  struct Case {
    std::string name;
    ApiRequest req;
    std::string want;
  };
  ApiRequest create_role;
  create_role.Action = "create";
  create_role.Role.Name = "Admin";
  // Set but empty, so the role's permissions come out as {}; the requests that leave them unset
  // get null. The same goes for Users below: [] here, null elsewhere.
  create_role.Role.Permissions = RequestPermissions{};
  create_role.Role.Users = std::vector<std::string>{};

  ApiRequest role_perm;
  role_perm.Action = "add-permissions";
  role_perm.Role.Name = "Admin";
  role_perm.Role.Permissions = RequestPermissions{{"", {Permission::WriteData}}};

  ApiRequest change_password;
  change_password.Action = "change-password";
  change_password.User.Name = "bob";
  // The slash must reach the body unescaped, and no password member may appear beside the hash.
  change_password.User.Hash = "$2a$10$abc/def";

  ApiRequest user_perms;  // keys sorted; an unnamed number is written "NoPermissions"
  user_perms.Action = "add-permissions";
  user_perms.User.Name = "u";
  user_perms.User.Password = "p\"w";
  user_perms.User.Permissions =
      RequestPermissions{{"zdb", {Permission::ReadData}}, {"adb", {Permission::Monitor, static_cast<Permission>(99)}}};

  ApiRequest empty_user_perms;  // an empty map is left out like an absent one
  empty_user_perms.Action = "create";
  empty_user_perms.User.Name = "u";
  empty_user_perms.User.Permissions = RequestPermissions{};

  ApiRequest add_users;
  add_users.Action = "add-users";
  add_users.Role.Name = "r";
  add_users.Role.Users = std::vector<std::string>{"<a&b>"};

  ApiRequest bad_utf8;
  bad_utf8.Action = "create";
  // The literal is split because a hex escape takes in every hex digit that follows: "\xffb" would
  // be read as one escape, not as the byte 0xff and a b. The lone byte is expected to come out as
  // U+FFFD, the three bytes EF BF BD.
  bad_utf8.User.Name = std::string("a\xff") + "b";

  const Case cases[] = {
      {"create role", create_role,
       R"({"action":"create","user":{"name":""},"role":{"name":"Admin","permissions":{},"Users":[]}})"},
      {"role permission", role_perm,
       R"({"action":"add-permissions","user":{"name":""},"role":{"name":"Admin","permissions":{"":["WriteData"]},"Users":null}})"},
      {"hash only", change_password,
       R"({"action":"change-password","user":{"name":"bob","hash":"$2a$10$abc/def"},"role":{"name":"","permissions":null,"Users":null}})"},
      {"user permissions", user_perms,
       R"({"action":"add-permissions","user":{"name":"u","password":"p\"w","permissions":{"adb":["Monitor","NoPermissions"],"zdb":["ReadData"]}},"role":{"name":"","permissions":null,"Users":null}})"},
      {"empty user permissions", empty_user_perms,
       R"({"action":"create","user":{"name":"u"},"role":{"name":"","permissions":null,"Users":null}})"},
      {"user list", add_users,
       R"({"action":"add-users","user":{"name":""},"role":{"name":"r","permissions":null,"Users":["<a&b>"]}})"},
      {"invalid UTF-8", bad_utf8,
       "{\"action\":\"create\",\"user\":{\"name\":\"a\xEF\xBF\xBD" "b\"},\"role\":{\"name\":\"\",\"permissions\":null,\"Users\":null}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalApiRequest(c.req), c.want);
  }
}

TEST(UsersResponseJSON, ReadsUsersLenientlyAndRejectsWrongShapes) {
  auto ok = ParseUsersResponse(
      R"({"users":[{"name":"a","permissions":{"":["ViewAdmin",8],"db":["ReadData"]}},{"Name":"b"},null],"other":1})");
  ASSERT_TRUE(ok) << ok.error().Text();
  ScopedPermissions a_perms;
  // The bare number 8 in the reply must read as ReadData, next to the permission given by name.
  a_perms.Add("", {Permission::ViewAdmin, Permission::ReadData});
  a_perms.Add("db", {Permission::ReadData});
  // "Name" is accepted for "name", a null entry becomes a user with no name or permissions, and
  // the unknown key "other" is ignored.
  EXPECT_EQ(ok->Users, (std::vector<MetaUser>{{"a", a_perms}, {"b", {}}, {"", {}}}));

  // No user list at all, a null one and an empty one are all a success with no users.
  for (std::string_view body : {"{}", "null", R"({"users":null})", R"({"users":[]})"}) {
    auto r = ParseUsersResponse(body);
    ASSERT_TRUE(r) << body << ": " << r.error().Text();
    EXPECT_TRUE(r->Users.empty()) << body;
  }

  // Nested 100,000 levels deep: the parser must return an error rather than run out of stack.
  const std::string deep = R"({"users":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (std::string_view body : {std::string_view(""), std::string_view("<html>oops</html>"),
                                std::string_view(R"({"users":{}})"), std::string_view(R"({"users":[1]})"),
                                std::string_view(R"({"users":[{"name":7}]})"),
                                std::string_view(R"({"users":[{"name":"a","permissions":{"":["Fly"]}}]})"),
                                std::string_view(R"([])"), std::string_view(deep)}) {
    auto r = ParseUsersResponse(body);
    // Cuts the message, since the nested body is over 200,000 characters long.
    EXPECT_FALSE(r) << body.substr(0, 80);
  }
}

TEST(RolesJSON, LaterRoleOfOneNameWinsAndFailureChangesNothing) {
  Roles roles;
  // UnmarshalJSON returns an error value, which is false on success; hence ASSERT_FALSE here and
  // EXPECT_TRUE for the bad bodies below.
  ASSERT_FALSE(roles.UnmarshalJSON(R"({"roles":[
      {"name":"A","users":["u1"],"permissions":{"":["Monitor"]}},
      {"name":"B"},
      {"name":"A","users":["u2","u1"],"permissions":{"db":["ReadData"]}}]})"));
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles["A"].Name, "A");
  EXPECT_EQ(roles["A"].Users, (std::vector<std::string>{"u2", "u1"}));  // as sent
  // The later A replaces the first one whole: Monitor from the first is gone, not merged in.
  EXPECT_EQ(roles["A"].Permissions, (ScopedPermissions{{"db", PermissionsSet{Permission::ReadData}}}));
  EXPECT_TRUE(roles["B"].Users.empty());

  const Roles before = roles;
  // In the first body C is valid and D is not, so a reader that stored roles as it went would
  // leave C behind.
  for (std::string_view body : {R"({"roles":[{"name":"C"},{"name":"D","users":"u1"}]})",
                                R"({"roles":[{"name":"C","users":[1]}]})", "not json"}) {
    EXPECT_TRUE(roles.UnmarshalJSON(body)) << body;
    EXPECT_EQ(roles, before) << body;
  }
}

TEST(RolesJSON, AssignmentsListEveryRoleOfEveryUser) {
  Roles roles;
  ASSERT_FALSE(roles.UnmarshalJSON(R"({"roles":[
      {"name":"A","users":["u1","u2"],"permissions":{"":["Monitor"]}},
      {"name":"B","users":["u1"]},
      {"name":"C"}]})"));
  UserRoleAssignment got = AssignmentsOf(std::move(roles));
  EXPECT_TRUE(roles.empty());  // its lists were taken, not copied
  // Role C has no users and so adds no entry: u1 and u2 are the two keys.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got["u1"].size(), 2u);
  EXPECT_EQ(*got["u1"][0], (Role{"A", {"u1", "u2"}, ScopedPermissions{{"", PermissionsSet{Permission::Monitor}}}}));
  EXPECT_EQ(*got["u1"][1], (Role{"B", {"u1"}, {}}));
  ASSERT_EQ(got["u2"].size(), 1u);
  EXPECT_EQ(got["u2"][0]->Name, "A");
  // The users of a role share its one record.
  EXPECT_EQ(got["u2"][0].get(), got["u1"][0].get());
}

}  // namespace
}  // namespace metamaster
