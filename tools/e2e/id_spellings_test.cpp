// Another spelling of a registered cluster's ID (a leading zero) in the
// paths of the built console, with two simulated clusters: a GET that shows
// a cluster, and an administrator's role change, fall back to the first
// registered cluster, with the access check made against it; whatever else
// acts on a cluster answers 404, and a link under that spelling is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "web/testing.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

TEST(IDSpellings, GetsFallBackToTheFirstClusterAndChangesAnswer404) {
  auto a = StartCluster(1);
  auto c = StartCluster(1);
  ASSERT_TRUE(a && c);
  Console::Options o;
  o.meta = {MetaAddrs(*a), MetaAddrs(*c)};  // registered in this order: A is the first
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  auto Do = [&](const std::string& method, const std::string& target, const std::string& cookie,
                const std::string& body = "") {
    Headers h{{"Cookie", cookie}, {"X-Console-Client", "1"}, {"Origin", console.url()}};
    if (!body.empty())
      h.emplace_back("Content-Type", body.front() == '{' ? "application/json" : "application/x-www-form-urlencoded");
    return web::testing::Do(port, method, target, h, body);
  };
  Browser setup(console.url());
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(setup, *a));
  auto made = Do("POST", "/api/v1/setup/admin", "", AdminBody(Id(*a)).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string admin = CookieOf(made);
  // Bob is linked to A only.
  auto bob_made = Do("POST", "/api/int/v1/users", admin,
                     R"({"first_name":"Bob","last_name":"B","email":"bob@example.com","password":"bobs-pass-1"})");
  ASSERT_EQ(bob_made.status, 201) << bob_made.body;
  const auto bob_id = json::parse(bob_made.body)["id"].get<std::int64_t>();
  ASSERT_EQ(Do("POST", "/api/int/v1/clusters/" + Id(*a) + "/user_links", admin,
               json{{"user_id", bob_id}, {"cluster_id", Id(*a)}, {"cluster_user", "root"}}.dump())
                .status,
            201);
  auto signed_in = Do("POST", "/auth", "", "email=bob%40example.com&password=bobs-pass-1");
  ASSERT_EQ(signed_in.status, 302) << signed_in.body;
  const std::string bob = CookieOf(signed_in);

  const std::string a_nodes = Do("GET", "/api/int/v1/clusters/" + Id(*a) + "/nodes", admin).body;
  ASSERT_NE(a_nodes, Do("GET", "/api/int/v1/clusters/" + Id(*c) + "/nodes", admin).body);
  const std::string other = "0" + Id(*c);
  // C's nodes under C's other spelling are A's, for Bob too, whom C refuses.
  for (const std::string& who : {admin, bob}) {
    auto r = Do("GET", "/api/int/v1/clusters/" + other + "/nodes", who);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, a_nodes);
  }
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/" + Id(*c) + "/nodes", bob).status, 403);

  const std::string data = Escape("http://" + c->data(0).addr() + "/query?q=SHOW+DATABASES");
  const std::string db_form = "name=db1&retention-policy=rp&duration=168h&replication-factor=1";
  struct Case {
    std::string method, target, cookie, body;
    int status;
  } cases[] = {
      {"GET", "/api/int/v1/clusters/" + other, bob, "", 200},
      {"GET", "/api/int/v1/clusters/" + other + "/roles", bob, "", 200},
      {"GET", "/clusters/" + other + "/overview", bob, "", 200},
      // An administrator's role change acts on A, and shows A's roles.
      {"POST", "/clusters/" + other + "/roles/create", admin, "roleName=spelled", 302},
      {"POST", "/clusters/" + other + "/roles/create", bob, "roleName=spelled", 401},
      {"PUT", "/api/int/v1/clusters/" + other, admin, R"({"display_name":"renamed"})", 404},
      {"DELETE", "/clusters/" + other, admin, "", 404},
      {"POST", "/clusters/" + other + "/signup/create_database", admin, db_form, 404},
      {"POST", "/clusters/" + other + "/rebalance", admin, "x=1", 404},
      {"GET", "/clusters/" + other + "/proxy?proxy_url=" + data, admin, "", 404},
      {"GET", "/api/int/v1/clusters/" + other + "/meta/show-cluster", admin, "", 404},
      {"POST", "/api/int/v1/clusters/" + other + "/user_links", admin,
       json{{"user_id", bob_id}, {"cluster_id", other}, {"cluster_user", "root"}}.dump(), 400},
  };
  for (const auto& k : cases) {
    auto r = Do(k.method, k.target, k.cookie, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << ": " << r.body;
    if (k.status == 302) EXPECT_EQ(r.header.Get("Location"), "/clusters/" + Id(*a) + "/roles");
  }
  // Neither cluster was renamed or removed, and C has no link under its
  // other spelling.
  auto list = json::parse(Do("GET", "/api/int/v1/clusters", admin).body);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  for (const auto& e : list) EXPECT_NE(e.value("display_name", ""), "renamed") << e.dump();
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/" + Id(*c) + "/user_links", admin).body, "[]");
  EXPECT_TRUE(console.Running()) << console.Log();
}

}  // namespace
}  // namespace e2e
