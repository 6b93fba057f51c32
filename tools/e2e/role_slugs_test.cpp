// A role's slug through the built console and the simulated cluster: a role
// whose slug another role has already is not created, and a slug that names
// two roles (made on the cluster by other tools) acts on neither.
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

class RoleSlugs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(s_.Start()); }

  bool Has(const std::string& role) { return s_.cluster->state().Snapshot().Role(role) != nullptr; }
  base::Error MakeOnCluster(const std::string& role) {
    auto made = s_.cluster->state().Change([&](dravenite::meta::Data& d) { return d.CreateRole(role); });
    return made ? base::Error() : made.error();
  }
  Reply Create(const std::string& name) {
    return s_.b->PostForm("/clusters/" + Id(*s_.cluster) + "/roles/create", "roleName=" + Escape(name));
  }
  std::string RolePath(const std::string& slug) { return "/clusters/" + Id(*s_.cluster) + "/roles/" + slug; }
  std::size_t RoleCount() { return s_.cluster->state().Snapshot().Roles.size(); }

  SignedIn s_;
};

// Beside "ops team", a role whose name gives the slug ops-team (in any
// letter case) is not created; the answer is the one for a taken name.
TEST_F(RoleSlugs, ARoleWhoseSlugIsTakenIsNotCreated) {
  ASSERT_FALSE(MakeOnCluster("ops team"));
  const std::size_t before = RoleCount();
  for (const std::string& name : {"ops-team", "Ops-Team", "OPS TEAM", "ops team"}) {
    Reply r = Create(name);
    EXPECT_EQ(r.status, 302) << name << ": " << r.body;
    EXPECT_EQ(r.location, s_.console->url() + "/clusters/" + Id(*s_.cluster) + "/roles") << name;
  }
  EXPECT_FALSE(Has("ops-team"));
  EXPECT_FALSE(Has("Ops-Team"));
  EXPECT_EQ(RoleCount(), before);
  // Another slug is created as before.
  EXPECT_EQ(Create("ops teams").status, 302);
  EXPECT_TRUE(Has("ops teams"));
  EXPECT_TRUE(s_.console->Running());
}

// With "ops team" and "ops-team" both on the cluster, deleting ops-team from
// the role page (a form) or as JSON answers 409 and drops neither; a slug of
// one role still drops that role.
TEST_F(RoleSlugs, ASlugOfTwoRolesActsOnNeither) {
  ASSERT_FALSE(MakeOnCluster("ops team"));
  ASSERT_FALSE(MakeOnCluster("ops-team"));
  ASSERT_FALSE(MakeOnCluster("night shift"));

  Reply page = s_.b->PostForm(RolePath("ops-team"), "_method=DELETE");
  EXPECT_EQ(page.status, 409) << page.body;
  Reply api = s_.b->Do("DELETE", RolePath("ops-team"), "", "application/json");
  EXPECT_EQ(api.status, 409) << api.body;
  const json answer = json::parse(api.body, nullptr, false);
  EXPECT_TRUE(answer.contains("error")) << api.body;
  EXPECT_TRUE(Has("ops team"));
  EXPECT_TRUE(Has("ops-team"));

  // Creating a third of that slug changes nothing either.
  EXPECT_EQ(Create("OPS-TEAM").status, 302);
  EXPECT_FALSE(Has("OPS-TEAM"));

  Reply one = s_.b->PostForm(RolePath("night-shift"), "_method=DELETE");
  EXPECT_EQ(one.status, 302) << one.body;
  EXPECT_FALSE(Has("night shift"));
  EXPECT_TRUE(Has("ops team"));
  EXPECT_TRUE(Has("ops-team"));
  EXPECT_TRUE(s_.console->Running());
}

}  // namespace
}  // namespace e2e
