// Answers built from what a cluster holds, through the built console and
// the simulated cluster: a role list that would grow with roles ×
// permissions × databases beyond max-answer-bytes is refused before it is
// built, while the console goes on serving; names the console would have
// the cluster keep are held to the console's length of names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "simcluster/creation.h"

namespace e2e {
namespace {

using nlohmann::json;
namespace dm = dravenite::meta;

class AnswerBounds : public ::testing::Test {
 protected:
  // 40 databases of 5,000 characters: a role holding every permission on
  // them all makes a list of over 3 MB, beyond the bound set here.
  static constexpr std::size_t kMost = 1 << 20;
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(s_.Start("[clusters]\nmax-answer-bytes = 1048576\n")); }

  std::string Roles() { return "/api/int/v1/clusters/" + Id(*s_.cluster) + "/roles"; }

  SignedIn s_;
};

TEST_F(AnswerBounds, ARoleListBeyondTheBoundIsRefusedUnbuilt) {
  ASSERT_TRUE(s_.cluster->state().Change([](simcluster::Data& d) {
    for (int i = 0; i < 40; ++i) {
      if (base::Error err = d.CreateDatabase(std::string(5000, static_cast<char>('a' + i % 26)) + std::to_string(i)))
        return err;
    }
    if (base::Error err = d.CreateRole("everything")) return err;
    dm::ScopedPermissions all;
    for (int p = 1; p <= 16; ++p) all.Add("", {static_cast<dm::Permission>(p)});
    return d.AddRolePermissions("everything", all);
  }));
  Reply r;
  // The console sees the new meta data at its next poll.
  ASSERT_TRUE(Eventually([&] {
    r = s_.b->Get(Roles(), "application/json");
    return r.status == 500;
  })) << r.status << " " << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("max-answer-bytes in the [clusters] table"), std::string::npos) << r.body;
  EXPECT_LT(r.body.size(), 1024u);
  // The console goes on serving.
  EXPECT_EQ(s_.b->Get("/api/int/v1/me", "application/json").status, 200);

  // With one of the databases left, the same roles are within the bound:
  // answered whole.
  ASSERT_TRUE(s_.cluster->state().Change([](simcluster::Data& d) {
    for (int i = 1; i < 40; ++i) {
      if (base::Error err = d.DropDatabase(std::string(5000, static_cast<char>('a' + i % 26)) + std::to_string(i)))
        return err;
    }
    return base::Error();
  }));
  json roles;
  ASSERT_TRUE(Eventually([&] {
    r = s_.b->Get(Roles(), "application/json");
    roles = json::parse(r.body, nullptr, false);
    return r.status == 200;
  })) << r.status << " " << r.body.substr(0, 300);
  EXPECT_LE(r.body.size(), kMost);
  bool found = false;
  for (const auto& role : roles) {
    if (role["name"] != "everything") continue;
    found = true;
    ASSERT_EQ(role["permissions"].size(), 16u) << role.dump().substr(0, 300);
    for (const auto& p : role["permissions"]) {
      bool listed = false;
      for (const auto& l : p["Locations"]) listed = listed || l["Name"] == std::string(5000, 'a') + "0";
      EXPECT_TRUE(listed) << p.dump().substr(0, 300);
    }
  }
  EXPECT_TRUE(found) << r.body.substr(0, 300);
  EXPECT_TRUE(s_.console->Running());
}

TEST_F(AnswerBounds, NamesTheClusterWouldKeepAreHeldToTheLengthOfNames) {
  const std::string create = "/api/int/v1/databases";
  const std::string form = "cluster_id=" + Id(*s_.cluster) + "&retention-policy=rp&duration=72h&replication-factor=1";
  Reply r = s_.b->PostForm(create, form + "&name=" + std::string(380000, 'n'));
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  EXPECT_EQ(r.body, R"({"errors":{"name":["Name must be at most 255 characters long."]}})");
  EXPECT_EQ(s_.cluster->state().Snapshot().Database(std::string(380000, 'n')), nullptr);
  r = s_.b->PostForm(create, form + "&name=" + std::string(255, 'n'));
  EXPECT_EQ(r.status, 201) << r.body.substr(0, 300);

  r = s_.b->PostForm("/clusters/" + Id(*s_.cluster) + "/roles/create", "roleName=" + std::string(60000, 'r'));
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  EXPECT_EQ(s_.cluster->state().Snapshot().Role(std::string(60000, 'r')), nullptr);
  EXPECT_TRUE(s_.console->Running());
}

// The database view under a small bound: the cluster's database list, as
// long as its meta data, is answered whole however long it is; only the
// users' rows with their roles are held to the bound.
class DatabaseViewBound : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(s_.Start("[clusters]\nmax-answer-bytes = 8000\n")); }
  std::string View() { return "/api/int/v1/" + Id(*s_.cluster) + "/databases/telegraf"; }
  SignedIn s_;
};

TEST_F(DatabaseViewBound, OnlyTheUsersRowsAreHeldToTheBound) {
  // 40 databases, each with years of weekly shard groups: a list of well
  // over the bound.
  ASSERT_TRUE(s_.cluster->state().Change([](simcluster::Data& d) {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "db" + std::to_string(i);
      kestrodb::services::meta::RetentionPolicyInfo rp;
      rp.Name = "autogen";
      rp.ReplicaN = 1;
      if (base::Error err = simcluster::CreateDatabaseWithPolicy(d, name, rp)) return err;
      for (int w = 0; w < 20; ++w) {
        if (base::Error err = d.CreateShardGroup(name, "autogen",
                                                 kestrodb::services::meta::Time::Date(2024, 1 + w % 12, 1 + 7 * (w / 12))))
          return err;
      }
    }
    return base::Error();
  }));
  Reply r;
  ASSERT_TRUE(Eventually([&] {
    r = s_.b->Get(View(), "application/json");
    return r.status == 200 && r.body.find("\"db39\"") != std::string::npos;
  })) << r.status << " " << r.body.substr(0, 300);
  const json view = json::parse(r.body);
  EXPECT_GT(view["databases"].dump().size(), 8u * 8000);
  EXPECT_LE(view["users"].dump().size(), 8000u);

  // Cluster users in roles with long names that count on every database:
  // their rows pass the bound, and the view is refused naming it.
  ASSERT_TRUE(s_.cluster->state().Change([](simcluster::Data& d) {
    std::vector<std::string> users;
    for (int u = 0; u < 5; ++u) {
      users.push_back("viewer" + std::to_string(u));
      if (base::Error err = d.CreateUser(users.back(), "not a login", {})) return err;
    }
    for (int k = 0; k < 10; ++k) {
      const std::string role = "role" + std::to_string(k) + std::string(200, 'r');
      if (base::Error err = d.CreateRole(role)) return err;
      dm::ScopedPermissions read;
      read.Add("", {dm::Permission::ReadData});
      if (base::Error err = d.AddRolePermissions(role, read)) return err;
      if (base::Error err = d.AddRoleUsers(role, users)) return err;
    }
    return base::Error();
  }));
  ASSERT_TRUE(Eventually([&] {
    r = s_.b->Get(View(), "application/json");
    return r.status == 500;
  })) << r.status << " " << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("max-answer-bytes in the [clusters] table"), std::string::npos) << r.body;
  EXPECT_EQ(s_.b->Get("/api/int/v1/me", "application/json").status, 200);
  EXPECT_TRUE(s_.console->Running());
}

}  // namespace
}  // namespace e2e
