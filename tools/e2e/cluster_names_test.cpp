// Blank names through the built console and the simulated cluster: a role
// from the role form, a cluster account and a role through the meta proxy
// and a database from the browser client's form are refused with 400
// naming the field, and the cluster gets none of them. (The set-up's
// cluster user: setup_trust_test.cpp.)
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

// How many users, roles and databases the cluster holds.
std::string Held(simcluster::Cluster& c) {
  const simcluster::Data d = c.state().Snapshot();
  return std::to_string(d.Users.size()) + " users, " + std::to_string(d.Roles.size()) + " roles, " +
         std::to_string(d.Databases.size()) + " databases";
}

TEST(ClusterNames, BlankNamesReachNoCluster) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  simcluster::Cluster& cluster = *s.cluster;
  const std::string id = Id(cluster);
  const std::string before = Held(cluster);  // the set-up's "root" among them
  // Two blanks and a no-break space.
  const std::string blank = "  \xc2\xa0";
  struct Case {
    std::string path, body, content_type, answer;
  } cases[] = {
      {"/clusters/" + id + "/roles/create", "roleName=" + Escape(blank), "application/x-www-form-urlencoded",
       R"({"errors":{"role_name":["Role Name can not be blank."]}})"},
      {"/api/int/v1/clusters/" + id + "/meta/user",
       json{{"action", "create"}, {"user", {{"name", blank}, {"password", "reader pass"}}}}.dump(), "application/json",
       R"({"errors":{"name":["Name can not be blank."]}})"},
      {"/api/int/v1/clusters/" + id + "/meta/role", json{{"Action", "create"}, {"Role", {{"Name", "\t"}}}}.dump(),
       "application/json", R"({"errors":{"name":["Name can not be blank."]}})"},
      {"/api/int/v1/databases",
       "cluster_id=" + id + "&name=" + Escape(blank) + "&retention-policy=autogen&duration=0&replication-factor=1",
       "application/x-www-form-urlencoded", R"({"errors":{"name":["Name can not be blank."]}})"},
  };
  for (const Case& c : cases) {
    Reply r = s.b->Do("POST", c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
  EXPECT_EQ(Held(cluster), before);
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
