#include "actions/roles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "actions/cluster_test_util.h"
#include "http/client/decode_room.h"
#include "http/client/reply_budget.h"
#include "metamaster/limits.h"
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

// The role list is measured before it is built: within max-answer-bytes it
// is answered whole, one byte beyond it is refused with the setting's name,
// and a reply budget without room for it refuses it for now (503).
TEST_F(RolesPages, TheRoleListIsHeldToTheAnswerBound) {
  SignInAs("admin@example.com", true);
  const metamaster::Limits before = metamaster::CurrentLimits();
  auto r = Do("GET", "/api/int/v1/clusters/1/roles", "", {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string whole = r.body;
  EXPECT_NE(whole.find(R"("Locations":[{"ID":0,"Name":"a"},{"ID":0,"Name":"b"}])"), std::string::npos) << whole;

  struct Case {
    std::size_t most;
    int status;
  } cases[] = {{whole.size(), 200}, {whole.size() - 1, 500}};
  for (const Case& c : cases) {
    metamaster::Limits limits = before;
    limits.max_answer_bytes = c.most;
    metamaster::SetLimits(limits);
    r = Do("GET", "/api/int/v1/clusters/1/roles", "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.most << " " << r.body;
    if (c.status == 200) EXPECT_EQ(r.body, whole);
    if (c.status == 500) {
      EXPECT_NE(r.body.find("max-answer-bytes in the [clusters] table"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("The cluster's roles"), std::string::npos) << r.body;
    }
  }
  metamaster::SetLimits(before);

  // Many roles holding every permission everywhere: their reply fits the
  // budget, the answer they make (each permission with its locations,
  // counted three times while it is built and answered) does not.
  std::string many = R"({"roles":[)";
  for (int i = 0; i < 500; ++i) {
    many += (i > 0 ? "," : "") + std::string(R"({"name":"role)") + std::to_string(i) +
            R"(","permissions":{"":["ViewAdmin","ViewTavisketch","CreateDatabase","CreateUserAndRole",)"
            R"("AddRemoveNode","ManageShard","ReadData","WriteData","DropDatabase","DropData",)"
            R"("ManageContinuousQuery","ManageQuery","ManageSubscription","Monitor","CopyShard","Rebalance"]}})";
  }
  many += "]}";
  AnswerAsCluster(many.c_str());
  r = Do("GET", "/api/int/v1/clusters/1/roles", "", {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200);
  const std::size_t answer = r.body.size();
  ASSERT_GT(answer, many.size() * 4);
  const std::size_t total = http::client::ReplyBudgetTotal(), share = http::client::ReplyBudgetUnregistered();
  http::client::SetReplyBudget(answer * 2, share);
  r = Do("GET", "/api/int/v1/clusters/1/roles", "", {{"Content-Type", "application/json"}});
  http::client::SetReplyBudget(total, share);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find("max-buffered-reply-bytes"), std::string::npos) << r.body;
  EXPECT_EQ(http::client::ReplyBytesHeld(), 0u);
}

// What a cluster's role reply decodes to is charged where the cluster's
// other bytes are: in the share of the clusters nobody has claimed while
// nobody has, in the whole budget once someone has. A request that finds no
// room is answered 503 before anything is decoded; the largest reply that
// fits is answered whole.
TEST_F(RolesPages, WhatTheRoleReplyDecodesToCountsInItsClustersShare) {
  SignInAs("admin@example.com", true);
  std::string reply = R"({"roles":[)";
  for (int r = 0; r < 300; ++r) {
    reply += (r ? "," : "") + std::string(R"({"name":"role)") + std::to_string(r) + R"(","users":[)";
    for (int u = 0; u < 300; ++u) reply += (u ? ",\"u" : "\"u") + std::to_string(u) + "\"";
    reply += R"(],"permissions":{"a":["ReadData"]}})";
  }
  reply += "]}";
  AnswerAsCluster(reply.c_str());
  const std::size_t need = http::client::JSONDecodeBytes(reply, http::client::JSONTree::kDocument);
  ASSERT_GT(need, reply.size() * 8);
  auto meta_client = std::dynamic_pointer_cast<testing::FakeMetaClient>(metamaster::M->Get(1).value()->meta);
  ASSERT_TRUE(meta_client);
  const std::size_t total = http::client::ReplyBudgetTotal(), share = http::client::ReplyBudgetUnregistered();
  struct Case {
    bool unclaimed;
    std::size_t share;
    int status;
  } cases[] = {
      {false, need - 1, 200},  // claimed: the whole budget
      {true, need - 1, 503},   // nobody's: the share has no room
      {true, need, 200},       // nobody's: the largest that fits
  };
  for (const Case& c : cases) {
    meta_client->unclaimed = c.unclaimed;
    http::client::SetReplyBudget(std::size_t{1} << 30, c.share);
    auto r = Do("GET", "/api/int/v1/clusters/1/roles", "", {{"Content-Type", "application/json"}});
    http::client::SetReplyBudget(total, share);
    EXPECT_EQ(r.status, c.status) << c.unclaimed << " " << c.share << " " << r.body.substr(0, 300);
    if (c.status == 503) {
      EXPECT_NE(r.body.find("max-unregistered-reply-bytes"), std::string::npos) << r.body;
      EXPECT_EQ(r.header.Get("Retry-After"), "1");
    } else {
      EXPECT_EQ(r.body.substr(0, 17), R"([{"id":1,"name":")") << r.body.substr(0, 100);
    }
    EXPECT_EQ(http::client::ReplyBytesHeld(), 0u);
  }
  meta_client->unclaimed = false;
}

// A role name the cluster would keep beyond the console's length of names
// is refused before anything is sent, naming the field.
TEST_F(RolesPages, ARoleNameIsHeldToTheLengthOfNames) {
  SignInAs("admin@example.com", true);
  auto r = Do("POST", "/clusters/1/roles/create", "roleName=" + std::string(256, 'r'),
              {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(Changes().empty());
  // 255 characters of two bytes each are within it.
  std::string name;
  for (int i = 0; i < 255; ++i) name += "%C3%A9";
  r = Do("POST", "/clusters/1/roles/create", "roleName=" + name);
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(Changes().size(), 1u);
}

}  // namespace
}  // namespace actions
