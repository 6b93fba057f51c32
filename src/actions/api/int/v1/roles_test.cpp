/*
 * The tests check the catalogue, the slugs and the conversion of roles, and hold the fast
 * conversion to a plain one kept here. That reference asks each role about each database for each
 * permission; its JSON text is the measure for both the built roles and the size computed without
 * building. The catalogue test also secures the others, which use the parsed permission codes
 * without checking them.
 */
#include "actions/api/int/v1/roles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/json.h"

namespace actions::api::int_::v1 {
namespace {

namespace dm = dravenite::meta;
using kestrodb::services::meta::DatabaseInfo;

TEST(RoleCatalogue, SixteenEntriesWithTheSampleLocations) {
  auto list = permissions();
  ASSERT_EQ(list.size(), 16u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->ID, static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(list[i]->Locations.size(), 5u);
    // A code that did not parse would be dropped silently from every role, so it has to be caught
    // here.
    EXPECT_TRUE(dm::ParsePermission(list[i]->Code).has_value()) << list[i]->Code;
  }
  EXPECT_EQ(list[3]->Name, "Create Users & Roles");
  EXPECT_EQ(list[15]->Code, "Rebalance");
  EXPECT_EQ(list[0]->Locations[2]->Name, "Cluster01/production");
  // Changes the returned record itself, to show that calls share no permission objects.
  list[0]->Name = "changed";
  EXPECT_EQ(permissions()[0]->Name, "View Admin");  // a new list every time
}

// Two inner blanks give two dashes, while outer ones are trimmed, as are dashes the name had
// itself. In the last line, B is lowered but Ä stays, as only ASCII letters change.
TEST(RoleSlug, BlanksBecomeDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Data Team", "data-team"}, {"  Ops Team ", "ops-team"}, {"Ops  Team", "ops--team"},
      {"-x-", "x"},              {"ÄB c", "Äb-c"},            {"", ""}};
  for (const auto& [name, slug] : cases) EXPECT_EQ(nameToSlug(name), slug) << name;
}

TEST(BuildRoles, PermissionsPerDatabaseOfTheList) {
  metamaster::Roles roles;
  dm::RoleInfo readers{.Name = "readers", .Users = {"ann", "bob"}};
  readers.Permissions.Add("", std::vector<dm::Permission>{dm::Permission::ReadData});
  readers.Permissions.Add("b", std::vector<dm::Permission>{dm::Permission::WriteData});
  // This database is not in the list passed below, so the permission must not appear in the result
  // at all.
  readers.Permissions.Add("gone", std::vector<dm::Permission>{dm::Permission::DropData});
  roles["readers"] = readers;
  roles["empty"] = dm::RoleInfo{.Name = "empty"};

  auto out = buildRoles(roles, {DatabaseInfo{.Name = "a"}, DatabaseInfo{.Name = "b"}});
  ASSERT_EQ(out.size(), 2u);
  // The roles are numbered in the order of their names, so "empty" is 1 and "readers" is 2,
  // although "readers" was added first.
  EXPECT_EQ(out[0]->ID, 1);
  EXPECT_EQ(out[1]->ID, 2);
  auto r = out.FindBySlug("readers");
  ASSERT_TRUE(r.has_value());
  nlohmann::ordered_json j = **r;
  // The exact text fixes the field order and the order of permissions and locations. Read covers
  // both databases through the empty resource; Write covers only b.
  EXPECT_EQ(j.dump(),
            R"({"id":2,"name":"readers","slug":"readers","permissions":[)"
            R"({"ID":0,"Name":"Read","Code":"ReadData","Description":"Can read data","Locations":[{"ID":0,"Name":"a"},{"ID":0,"Name":"b"}]},)"
            R"({"ID":0,"Name":"Write","Code":"WriteData","Description":"Can write data","Locations":[{"ID":0,"Name":"b"}]}],)"
            R"("users":["ann","bob"]})");
  EXPECT_TRUE(out.FindBySlug("empty").value()->Permissions.empty());
  EXPECT_TRUE(buildRoles({}, {}).empty());
}

// What buildRoles must give: each database asked about each permission.
models::Roles NaiveRoles(const metamaster::Roles& roles, const std::vector<DatabaseInfo>& dbs) {
  models::Roles out;
  for (const auto& [name, role] : roles) {
    auto r = std::make_shared<models::Role>();
    r->Name = name;
    r->Slug = nameToSlug(name);
    r->Users = role.Users;
    for (const auto& entry : permissions()) {
      auto perm = dm::ParsePermission(entry->Code);
      auto p = std::make_shared<models::Permission>(models::Permission{0, entry->Name, entry->Code, entry->Description, {}});
      // Walking the list in order gives the locations in list order, and a name that occurs twice
      // gives two locations.
      for (const auto& db : dbs) {
        if (role.Permissions.Contains(db.Name, *perm))
          p->Locations.push_back(std::make_shared<models::Location>(models::Location{0, db.Name}));
      }
      if (!p->Locations.empty()) r->Permissions.push_back(p);
    }
    out.push_back(r);
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i]->ID = static_cast<std::int64_t>(i + 1);
  return out;
}

// Writes the list as the size function counts it: compact, with commas between roles and invalid
// UTF-8 replaced. A text longer than the opening bracket means that a role is already written.
std::string ListText(const models::Roles& roles) {
  std::string text = "[";
  for (const auto& r : roles) {
    if (text.size() > 1) text += ',';
    text += nlohmann::ordered_json(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return text + "]";
}

// The locations are found from the roles' own resources, and the size of
// the answer before it is built: both must be what asking every database
// about every permission gives, byte for byte.
TEST(BuildRoles, LocationsAndAnswerSizeAsEveryDatabaseAsked) {
  // The names are chosen for what can upset a size: characters that need escapes, invalid UTF-8,
  // an empty name and one that occurs twice. The empty name must not be mistaken for the resource
  // that means all databases.
  const std::vector<DatabaseInfo> dbs = {
      {.Name = "zeta"}, {.Name = "a\"q\"\n"}, {.Name = "\xff\xfe bad"}, {.Name = ""}, {.Name = "zeta"}, {.Name = "b"}};
  metamaster::Roles roles;
  dm::RoleInfo everywhere{.Name = "all", .Users = {"ann", "b\tob"}};
  everywhere.Permissions.Add("", std::vector<dm::Permission>{dm::Permission::ReadData, dm::Permission::Rebalance});
  everywhere.Permissions.Add("b", std::vector<dm::Permission>{dm::Permission::WriteData});
  roles["all"] = everywhere;
  // The role name ends in an incomplete UTF-8 sequence, so the replacement is tested in the name
  // and the slug as well.
  dm::RoleInfo some{.Name = "some \xc3"};
  some.Permissions.Add("zeta", std::vector<dm::Permission>{dm::Permission::WriteData, dm::Permission::Monitor});
  some.Permissions.Add("b", std::vector<dm::Permission>{dm::Permission::Monitor});
  some.Permissions.Add("gone", std::vector<dm::Permission>{dm::Permission::DropData});
  some.Permissions.Add("b", std::vector<dm::Permission>{dm::Permission::NoPermissions});
  roles["some \xc3"] = some;
  roles["none"] = dm::RoleInfo{.Name = "none", .Users = {"x"}};
  // A role without a name has an empty slug and must still be listed and counted.
  dm::RoleInfo unnamed{.Name = ""};
  unnamed.Permissions.Add("", std::vector<dm::Permission>{dm::Permission::Monitor});
  roles[""] = unnamed;

  // Each database list is tried with the roles and with none. Without roles the text is "[]", the
  // 2 bytes the size starts from.
  for (const auto& list : {dbs, std::vector<DatabaseInfo>{}, std::vector<DatabaseInfo>{{.Name = "b"}}}) {
    for (const auto& held : {roles, metamaster::Roles{}}) {
      const std::string want = ListText(NaiveRoles(held, list));
      EXPECT_EQ(ListText(buildRoles(held, list)), want);
      EXPECT_EQ(rolesAnswerBytes(held, list), want.size()) << want;
    }
  }
}

// A hundred databases of 65,000 characters and one role holding every
// permission on them all: the answer's size (over 100 MB) is known without
// building it.
TEST(BuildRoles, AnAnswerOfAHundredLongNamesIsMeasuredUnbuilt) {
  std::vector<DatabaseInfo> dbs(100);
  // The letters repeat after 26, so the first and the 27th database share a name; each still
  // counts as a location of its own.
  for (std::size_t i = 0; i < dbs.size(); ++i) dbs[i].Name = std::string(65000, static_cast<char>('a' + i % 26));
  metamaster::Roles roles;
  dm::RoleInfo all{.Name = "all"};
  std::vector<dm::Permission> every;
  for (const auto& entry : permissions()) every.push_back(*dm::ParsePermission(entry->Code));
  // Granted on the empty resource, so the size comes from the sum over all databases, added once
  // per permission.
  all.Permissions.Add("", every);
  roles["all"] = all;
  // The names alone make 16 * 100 * 65,000 = 104,000,000 bytes; the JSON around them must bring
  // the size above that.
  EXPECT_GT(rolesAnswerBytes(roles, dbs), std::size_t{16} * 100 * 65000);
}

}  // namespace
}  // namespace actions::api::int_::v1
