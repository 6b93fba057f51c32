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
    EXPECT_TRUE(dm::ParsePermission(list[i]->Code).has_value()) << list[i]->Code;
  }
  EXPECT_EQ(list[3]->Name, "Create Users & Roles");
  EXPECT_EQ(list[15]->Code, "Rebalance");
  EXPECT_EQ(list[0]->Locations[2]->Name, "Cluster01/production");
  list[0]->Name = "changed";
  EXPECT_EQ(permissions()[0]->Name, "View Admin");  // a new list every time
}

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
  readers.Permissions.Add("gone", std::vector<dm::Permission>{dm::Permission::DropData});
  roles["readers"] = readers;
  roles["empty"] = dm::RoleInfo{.Name = "empty"};

  auto out = buildRoles(roles, {DatabaseInfo{.Name = "a"}, DatabaseInfo{.Name = "b"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->ID, 1);
  EXPECT_EQ(out[1]->ID, 2);
  auto r = out.FindBySlug("readers");
  ASSERT_TRUE(r.has_value());
  nlohmann::ordered_json j = **r;
  EXPECT_EQ(j.dump(),
            R"({"id":2,"name":"readers","slug":"readers","permissions":[)"
            R"({"ID":0,"Name":"Read","Code":"ReadData","Description":"Can read data","Locations":[{"ID":0,"Name":"a"},{"ID":0,"Name":"b"}]},)"
            R"({"ID":0,"Name":"Write","Code":"WriteData","Description":"Can write data","Locations":[{"ID":0,"Name":"b"}]}],)"
            R"("users":["ann","bob"]})");
  EXPECT_TRUE(out.FindBySlug("empty").value()->Permissions.empty());
  EXPECT_TRUE(buildRoles({}, {}).empty());
}

}  // namespace
}  // namespace actions::api::int_::v1
