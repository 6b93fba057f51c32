// Who may use which route: every route of the router, for an anonymous
// caller, a user linked to the cluster in the path, a user who is not, and an
// administrator, on two clusters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "actions/cluster_test_util.h"
#include "mail/mail.h"
#include "models/user_cluster_link.h"

namespace actions {
namespace {

using testing::FakeControlClient;
using testing::FakeMetaClient;
using testing::Headers;

constexpr char kA[] = "1";  // Bob is linked to this cluster
constexpr char kC[] = "2";  // and not to this one
constexpr char kPassword[] = "s3cret-pass";

// A cluster's user API that answers every read with nothing and allows
// everything: the route's own work goes through, so that what stops a
// request is the access check.
class OpenAuthClient : public testing::UnexpectedAuthClient {
 public:
  base::Result<bool> Authorized(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return true;
  }
  base::Result<metamaster::Roles> Roles() override { return metamaster::Roles{}; }
  base::Result<metamaster::UserRoleAssignment> UserRoleAssignments() override {
    return metamaster::UserRoleAssignment{};
  }
  base::Result<std::vector<metamaster::MetaUser>> Users() override { return std::vector<metamaster::MetaUser>{}; }
  base::Result<metamaster::MetaUser> User(std::string_view name) override { return metamaster::MetaUser{std::string(name), {}}; }
  base::Error CreateRole(std::string_view) override { return {}; }
  base::Error DropRole(std::string_view) override { return {}; }
};

// One route with the status each caller gets. "{c}" in the target and body
// is the cluster of the run, "{v}" the ID of a user the route may delete,
// "{n}" a number new for each request.
struct Route {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
  int anonymous;
  int member;    // signed in, linked to the cluster
  int outsider;  // signed in, not linked to it
  int admin;
  // The route serves the first registered cluster (A) whatever the run.
  bool first_cluster = false;
};

constexpr char kJSON[] = "application/json";
constexpr char kForm[] = "application/x-www-form-urlencoded";

// Every route of the router, in the order the router registers them.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      // Sign-in, reset, activation and first-run pages: the same for all.
      {"GET", "/auth/kestrocloud", "", "", 400, 400, 400, 400},
      {"GET", "/auth/kestrocloud/callback", "", "", 400, 400, 400, 400},
      {"GET", "/", "", "", 200, 302, 302, 302},
      {"POST", "/auth", "email=nobody{n}@example.com&password=x", kForm, 401, 401, 401, 401},
      {"GET", "/auth/reset", "", "", 200, 200, 200, 200},
      {"POST", "/auth/reset", "email=nobody{n}@example.com", kForm, 200, 200, 200, 200},
      {"GET", "/auth/reset/abc", "", "", 400, 400, 400, 400},
      {"PUT", "/auth/reset", "invite_nonce=abc", kForm, 400, 400, 400, 400},
      {"POST", "/users/activate", "invite_nonce=abc", kForm, 404, 404, 404, 404},
      {"GET", "/users/activate/abc", "", "", 404, 404, 404, 404},
      {"GET", "/signup/admin/1", "", "", 302, 302, 302, 302},
      {"GET", "/signup/admin/2", "", "", 302, 302, 302, 302},
      {"GET", "/signup/admin/3", "", "", 302, 302, 302, 302},
      {"GET", "/signup/1", "", "", 200, 200, 200, 200},
      {"GET", "/account/settings", "", "", 200, 200, 200, 200},
      // The cluster pages: browsers without a session go to the sign-in page.
      {"GET", "/clusters/{c}/proxy", "", "", 302, 400, 403, 400},
      {"POST", "/clusters/{c}/rebalance", "", "", 302, 200, 403, 404},
      {"POST", "/clusters/{c}/signup/create_database", "name=&retention-policy=", kForm, 302, 400, 403, 400},
      {"GET", "/clusters/{c}/overview", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/queries", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/accounts", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/accounts/ops", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/account/settings", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/tavisketch/data_explorer", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/tavisketch/data_explorer/7", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/databases/manager/db", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/databases/retentionpolicies/db", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/roles", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/roles/7", "", "", 302, 200, 403, 200},
      {"DELETE", "/clusters/{c}/roles/readers", "", "", 302, 500, 403, 500},  // no such role
      {"POST", "/clusters/{c}/roles/create", "roleName=", kForm, 302, 400, 403, 400},
      {"GET", "/clusters/{c}/tasks", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/users", "", "", 302, 200, 403, 200},
      {"GET", "/clusters/{c}/users/7", "", "", 302, 200, 403, 200},
      // The public API and the first-run API (locked: users exist).
      {"POST", "/api/v1/products", R"({"cluster_id":"{c}"})", kJSON, 422, 422, 422, 422},
      {"GET", "/api/v1/jobs", "", "", 200, 200, 200, 200},
      {"POST", "/api/v1/setup/admin", "{}", kJSON, 401, 401, 401, 401},
      {"POST", "/api/v1/setup/cluster_user", "{}", kJSON, 401, 401, 401, 401},
      {"POST", "/api/v1/setup/clusters/{c}", R"({"display_name":"x"})", kJSON, 401, 401, 401, 401},
      // The internal API.
      {"GET", "/api/int/v1/clusters", "", "", 401, 200, 200, 200},
      {"POST", "/api/int/v1/explorers", R"({"cluster_id":"{c}","data":"{}"})", kJSON, 401, 201, 403, 201},
      {"GET", "/api/int/v1/explorers", "", "", 401, 200, 200, 200},
      {"GET", "/api/int/v1/explorers/999", "", "", 401, 404, 404, 404},
      {"PUT", "/api/int/v1/explorers/999", R"({"name":"x"})", kJSON, 401, 404, 404, 404},
      {"DELETE", "/api/int/v1/explorers/999", "", "", 401, 404, 404, 404},
      {"GET", "/api/int/v1/users", "", "", 401, 401, 401, 200},
      {"GET", "/api/int/v1/users/{v}", "", "", 401, 401, 401, 200},
      {"POST", "/api/int/v1/users", R"({"first_name":"N","last_name":"N","email":"n{n}@example.com"})", kJSON, 401,
       401, 401, 201},
      {"PUT", "/api/int/v1/users/{v}", R"({"first_name":"Vic"})", kJSON, 401, 401, 401, 200},
      {"DELETE", "/api/int/v1/users/{v}", "", "", 401, 401, 401, 200},
      {"DELETE", "/api/int/v1/users?ids={v}", "", "", 401, 401, 401, 200},
      {"POST", "/api/int/v1/users/{v}/cluster_links/batch", R"([{"cluster_id":"{c}","cluster_user":"ops"}])", kJSON,
       401, 401, 401, 201},
      {"GET", "/api/int/v1/me", "", "", 401, 200, 200, 200},
      {"PUT", "/api/int/v1/me", R"({"first_name":"Me"})", kJSON, 401, 200, 200, 200},
      {"GET", "/api/int/v1/roles", "", "", 401, 200, 403, 200, true},
      {"GET", "/api/int/v1/{c}/databases/db", "", "", 401, 500, 403, 500},
      {"POST", "/api/int/v1/databases", "cluster_id={c}&name=db2&retention-policy=rp&duration=1h&replication-factor=1",
       kForm, 401, 201, 401, 201},
      {"GET", "/api/int/v1/clusters/{c}", "", "", 401, 200, 403, 200},
      {"PUT", "/api/int/v1/clusters/{c}", R"({"display_name":"renamed"})", kJSON, 401, 200, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/nodes", "", "", 401, 200, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/show-shards", "", "", 401, 200, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/jobs", "", "", 401, 200, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/users", "", "", 401, 200, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/roles", "", "", 401, 200, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/cluster_users?name=ops", "", "", 401, 401, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/user_links", "", "", 401, 200, 403, 200},
      {"POST", "/api/int/v1/clusters/{c}/user_links", R"({"user_id":{v},"cluster_id":"{c}","cluster_user":"ops"})",
       kJSON, 401, 401, 403, 201},
      {"PUT", "/api/int/v1/clusters/{c}/user_links/999", R"({"cluster_user":"ops"})", kJSON, 401, 401, 403, 404},
      {"DELETE", "/api/int/v1/clusters/{c}/user_links/999", "", "", 401, 401, 403, 200},
      {"GET", "/api/int/v1/clusters/{c}/user_links/batch/ops", "", "", 401, 200, 403, 200},
      {"POST", "/api/int/v1/clusters/{c}/user_links/batch/ops", R"([{"user_id":{v}}])", kJSON, 401, 401, 403, 201},
      {"DELETE", "/api/int/v1/clusters/{c}/user_links/batch/ops", "", "", 401, 401, 403, 200},
      // The fake cluster names no leader.
      {"GET", "/api/int/v1/clusters/{c}/meta/user", "", "", 401, 500, 403, 500},
      // Near the end: deleting a cluster also drops it from the registry.
      {"DELETE", "/clusters/{c}", "", "", 302, 401, 401, 301},
      // Last: it ends the session of the cookie it gets.
      {"GET", "/logout", "", "", 302, 302, 302, 302},
  };
  return routes;
}

std::string Fill(std::string s, const std::string& cluster, std::int64_t victim, int n) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{c}", cluster}, {"{v}", std::to_string(victim)}, {"{n}", std::to_string(n)}}) {
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
      s.replace(at, key.size(), value);
  }
  return s;
}

// Takes every invitation mail and keeps none.
class DroppingSender : public mail::Sender {
 public:
  base::Error DialAndSend(const std::vector<mail::Message>&) override { return {}; }
};

class Access : public testing::ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    mail::Config mc;
    mc.AppURL = "http://console.test";
    mc.Host = "127.0.0.1";
    mc.Port = 25;
    mc.FromEmail = "noreply@console.test";
    mail::InitMail(mc);
    mail::SetMailer(std::make_shared<DroppingSender>());
    mail::Sync = true;
    for (const char* id : {kA, kC}) {
      auto control = std::make_shared<FakeControlClient>();
      control->AddDataNode(1, "127.0.0.1:1");
      control->cluster.DataNodes[0].Status = "joined";
      auto bundle = std::make_shared<metamaster::Client>(std::make_shared<FakeMetaClient>(std::vector<std::string>{"db"}),
                                                         std::make_shared<OpenAuthClient>(), nullptr, control);
      metamaster::M->Put(std::stoull(id), bundle);
    }
    Serve();
    admin = AddUser("admin@example.com", kPassword, true);
    bob = AddUser("bob@example.com", kPassword);
    carl = AddUser("carl@example.com", kPassword);
    for (auto* u : {&admin, &bob, &carl}) {
      cookie.clear();
      SignIn(u->Email, kPassword);
      cookies.push_back(cookie);
    }
    cookie.clear();
  }

  // The store as each route finds it: the two clusters, Bob's link to A,
  // a user that may be deleted, no saved explorer.
  void Reset() {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) -> base::Error {
      for (const char* sql : {"delete from products", "delete from user_cluster_links", "delete from explorers"}) {
        if (base::Error err = tx.Exec(sql)) return err;
      }
      return {};
    }));
    AddProduct(kA, "meta-a", "A");
    AddProduct(kC, "meta-c", "C");
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      models::UserClusterLink l;
      l.UserID = bob.ID;
      l.ClusterID = kA;
      l.ClusterUser = "ops";
      return models::Create(tx, l);
    }));
    bool victim_stored = false;
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) -> base::Error {
      auto row = models::First<models::User>(tx, "id = ?", {victim.ID});
      victim_stored = row.has_value();
      return {};
    }));
    if (!victim_stored) {
      victim = AddUser("victim" + std::to_string(++n) + "@example.com", kPassword);
    }
  }

  void TearDown() override {
    ClusterPages::TearDown();
    mail::Sync = false;
  }

  models::User admin, bob, carl, victim;
  std::vector<std::string> cookies;  // admin, Bob, Carl
  int n = 0;
};

TEST_F(Access, EveryRouteForEveryCallerOnBothClusters) {
  for (const Route& route : Routes()) {
    for (const char* cluster : {kA, kC}) {
      const bool on_a = route.first_cluster || std::string(cluster) == kA;
      struct Caller {
        const char* name;
        std::string cookie;
        int want;
      } callers[] = {
          {"anonymous", "", route.anonymous},
          {"Bob", cookies[1], on_a ? route.member : route.outsider},
          {"Carl", cookies[2], route.outsider},
          {"admin", cookies[0], route.admin},
      };
      for (const Caller& caller : callers) {
        Reset();
        const std::string target = Fill(route.target, cluster, victim.ID, ++n);
        SCOPED_TRACE(route.method + " " + target + " as " + caller.name);
        // Sent as the console's browser client sends every call.
        Headers h = {{kConsoleClientHeader, "1"}};
        if (!caller.cookie.empty()) h.emplace_back("Cookie", caller.cookie);
        if (!route.content_type.empty()) h.emplace_back("Content-Type", route.content_type);
        auto r = Send(route.method, target, h, Fill(route.body, cluster, victim.ID, n));
        EXPECT_EQ(r.status, caller.want) << r.body.substr(0, 300);
      }
    }
  }
}

// What a linked user who is not an administrator reads of his cluster: the
// cluster list holds his cluster only, and the console users of the cluster
// are its linked users with what the screens show of them.
TEST_F(Access, MembersReadTheirClusterOnly) {
  Reset();
  auto Get = [&](const std::string& target, const std::string& cookie) {
    return Send("GET", target, {{"Cookie", cookie}, {"Content-Type", kJSON}});
  };
  auto list = Get("/api/int/v1/clusters", cookies[1]);
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, ::testing::HasSubstr(R"("cluster_id":"1")"));
  EXPECT_THAT(list.body, ::testing::Not(::testing::HasSubstr(R"("cluster_id":"2")")));
  EXPECT_EQ(Get("/api/int/v1/clusters", cookies[2]).body, "[]");
  EXPECT_THAT(Get("/api/int/v1/clusters", cookies[0]).body, ::testing::HasSubstr(R"("cluster_id":"2")"));

  auto members = Get("/api/int/v1/clusters/1/users", cookies[1]);
  ASSERT_EQ(members.status, 200);
  auto j = nlohmann::ordered_json::parse(members.body);
  ASSERT_EQ(j.size(), 1u) << members.body;
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "first_name", "last_name", "email", "password", "confirmation",
                                            "cluster_links", "name"}));
  EXPECT_EQ(j[0]["password"], "");
  EXPECT_EQ(j[0]["confirmation"], "");
  EXPECT_EQ(j[0]["email"], "bob@example.com");
  ASSERT_EQ(j[0]["cluster_links"].size(), 1u);
  EXPECT_EQ(j[0]["cluster_links"][0]["cluster_user"], "ops");
  EXPECT_THAT(Get("/api/int/v1/clusters/1/users", cookies[0]).body, ::testing::HasSubstr("carl@example.com"));
}

// A signed-in user whom the console does not act for on a cluster is told
// so in the console's frame, with whom to ask and the way to his settings
// and out; the JSON answer stays the plain refusal.
TEST_F(Access, OutsidersAreToldWhyAndWhomToAsk) {
  Reset();
  auto home = Send("GET", "/", {{"Cookie", cookies[2]}});
  ASSERT_EQ(home.status, 302);
  const std::string overview(home.header.Get("Location"));
  for (const auto& [who, target] : {std::pair{cookies[2], overview}, std::pair{cookies[1], std::string("/clusters/2/tasks")}}) {
    SCOPED_TRACE(target);
    auto page = Send("GET", target, {{"Cookie", who}});
    EXPECT_EQ(page.status, 403);
    for (const char* part : {"site-header", "not linked to this cluster yet", "administrator", "href=\"/logout\"",
                             "href=\"/account/settings\""}) {
      EXPECT_THAT(page.body, ::testing::HasSubstr(part));
    }
  }
  auto json = Send("GET", "/api/int/v1/clusters/2", {{"Cookie", cookies[1]}, {"Content-Type", kJSON}});
  EXPECT_EQ(json.status, 403);
  EXPECT_EQ(json.body, R"({"error":"You are not linked to this cluster"})");
}

// A signed-in user refused by an administrator's or a permission check is
// told that he lacks the permission, with the status the check gives (401);
// only a caller without a session is asked to sign in, on a page the
// browser client knows for that.
TEST_F(Access, RefusedUsersAreToldTheyLackThePermissionNotToSignIn) {
  Reset();
  struct Case {
    std::string method, target, body, cookie;
    bool signed_in;
  } cases[] = {
      {"DELETE", "/clusters/1", "", cookies[1], true},
      {"POST", "/api/int/v1/users", "first_name=N&last_name=N&email=n@example.com", cookies[1], true},
      {"POST", "/api/int/v1/users", "first_name=N&last_name=N&email=n@example.com", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.signed_in ? " signed in" : " anonymous"));
    Headers h = {{kConsoleClientHeader, "1"}, {"Content-Type", kForm}};
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    auto page = Send(c.method, c.target, h, c.body);
    EXPECT_EQ(page.status, 401);
    if (c.signed_in) {
      EXPECT_THAT(page.body, ::testing::HasSubstr("You are signed in as bob@example.com, but you lack the permission"));
      EXPECT_THAT(page.body, ::testing::Not(::testing::HasSubstr("sign in")));
      EXPECT_THAT(page.body, ::testing::Not(::testing::HasSubstr("data-sign-in")));
    } else {
      EXPECT_THAT(page.body, ::testing::HasSubstr("You need to sign in to see this page."));
      EXPECT_THAT(page.body, ::testing::HasSubstr("data-sign-in=\"needed\""));
    }
  }
  EXPECT_EQ(Count("users"), 4);
}

}  // namespace
}  // namespace actions
