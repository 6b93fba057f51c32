#include "actions/roles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "actions/cluster_test_util.h"
#include "metamaster/client.h"
#include "metamaster/fake_meta_test_util.h"
#include "models/user_cluster_link.h"

namespace actions {
namespace {

using metamaster::fakemeta::FakeMeta;
using metamaster::fakemeta::Seen;

constexpr char kRoles[] =
    R"({"roles":[{"name":"Ops","users":["u1"],"permissions":{"":["ReadData"]}},)"
    R"({"name":"Data  Team","permissions":{"a":["WriteData"]}}]})";

// Cluster 1 (databases a and b) whose meta node lists the roles Ops and
// "Data  Team", takes every change and grants CreateUserAndRole to the
// cluster user "granted" only.
class RolesPages : public testing::ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    AnswerAsCluster();
    auto bundle = metamaster::NewDefaultClient({meta.addr()}, false);
    ASSERT_TRUE(bundle) << bundle.error().Text();
    AddCluster(1, {"a", "b"}, *bundle);
    Serve();
  }

  void SignInAs(const std::string& email, bool admin, const std::string& cluster_user = "") {
    auto u = AddUser(email, "s3cret-pass", admin);
    if (!cluster_user.empty()) {
      models::UserClusterLink link;
      link.UserID = u.ID;
      link.ClusterID = "1";
      link.ClusterUser = cluster_user;
      ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, link); }));
    }
    cookie.clear();
    SignIn(email, "s3cret-pass");
  }

  // Installs the meta node's answers (`roles` for the role list) and
  // forgets what it received.
  void AnswerAsCluster(const char* roles = kRoles) {
    meta.Answer([roles](web::Request& r, web::ResponseWriter& w) {
      if (r.method == "GET" && r.path == "/role") {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(roles);
        return;
      }
      if (r.path == "/authorized") {
        const bool granted = r.raw_query.find("name=granted&") != std::string::npos &&
                             r.raw_query.find("permission=CreateUserAndRole") != std::string::npos;
        w.WriteHeader(granted ? 200 : 403);
        return;
      }
      w.WriteHeader(200);
    });
  }

  // The changes the meta node received.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const Seen& s : meta.seen()) {
      if (s.method == "POST") out.push_back(s.path + " " + s.body);
    }
    return out;
  }

  FakeMeta meta;
};

TEST_F(RolesPages, AdministratorCreatesAndDropsRoles) {
  SignInAs("admin@example.com", true);
  auto r = Do("POST", "/clusters/1/roles/create", "roleName=Release+Managers");
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.header.Get("Location"), "/clusters/1/roles");
  EXPECT_EQ(Changes(), std::vector<std::string>{
                           R"(/role {"action":"create","user":{"name":""},"role":{"name":"Release Managers","permissions":{},"Users":[]}})"});

  // Taken in another letter case: nothing is created, same redirect.
  AnswerAsCluster();
  r = Do("POST", "/clusters/1/roles/create", "roleName=ops");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header.Get("Location"), "/clusters/1/roles");
  EXPECT_TRUE(Changes().empty());

  AnswerAsCluster();
  // By slug, through the form's method override as the pages send it.
  r = Do("POST", "/clusters/1/roles/data--team", "_method=DELETE");
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.header.Get("Location"), "/clusters/1/roles");
  EXPECT_EQ(Changes(), std::vector<std::string>{
                           R"(/role {"action":"delete","user":{"name":""},"role":{"name":"Data  Team","permissions":null,"Users":null}})"});

  r = Do("DELETE", "/clusters/1/roles/nobody", "", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Role not found"), std::string::npos) << r.body;
  r = Do("POST", "/clusters/1/roles/create", "roleName=");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Changes().size(), 1u);
}

// Roles "Ops Team" and "ops-team" (made on the cluster by other tools) share
// the slug ops-team: it drops neither (409, as a page or as JSON), and a
// role of that slug is not created again. Another slug acts as before.
TEST_F(RolesPages, ASlugOfTwoRolesActsOnNone) {
  static constexpr char kTwins[] =
      R"({"roles":[{"name":"Ops Team","permissions":{}},{"name":"ops-team","permissions":{}},)"
      R"({"name":"Night Shift","permissions":{}}]})";
  SignInAs("admin@example.com", true);
  AnswerAsCluster(kTwins);
  auto r = Do("POST", "/clusters/1/roles/ops-team", "_method=DELETE");
  EXPECT_EQ(r.status, 409) << r.body;
  r = Do("DELETE", "/clusters/1/roles/ops-team", "", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":")" + models::kErrAmbiguousSlug.Text() + R"("})");
  for (const char* name : {"OPS-TEAM", "ops+team", "Night-Shift"}) {
    r = Do("POST", "/clusters/1/roles/create", std::string("roleName=") + name);
    EXPECT_EQ(r.status, 302) << name;
  }
  EXPECT_TRUE(Changes().empty());

  r = Do("POST", "/clusters/1/roles/night-shift", "_method=DELETE");
  EXPECT_EQ(r.status, 302) << r.body;
  r = Do("POST", "/clusters/1/roles/create", "roleName=ops+teams");
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           R"(/role {"action":"delete","user":{"name":""},"role":{"name":"Night Shift","permissions":null,"Users":null}})",
                           R"(/role {"action":"create","user":{"name":""},"role":{"name":"ops teams","permissions":{},"Users":[]}})"}));
}

TEST_F(RolesPages, OthersNeedALinkedUserHoldingCreateUserAndRole) {
  struct Case {
    const char* email;
    const char* cluster_user;  // "" for no link
    int status;
  } cases[] = {
      {"nolink@example.com", "", 403},
      {"plain@example.com", "plain", 401},
      {"granted@example.com", "granted", 302},
  };
  for (const auto& c : cases) {
    SignInAs(c.email, false, c.cluster_user);
    AnswerAsCluster();
    EXPECT_EQ(Do("POST", "/clusters/1/roles/create", "roleName=Auditors").status, c.status) << c.email;
    EXPECT_EQ(Do("DELETE", "/clusters/1/roles/ops").status, c.status) << c.email;
    EXPECT_EQ(Changes().size(), c.status == 302 ? 2u : 0u) << c.email;
  }
}

}  // namespace
}  // namespace actions
