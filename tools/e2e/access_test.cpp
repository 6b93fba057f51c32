// End-to-end checks of who may do what in the built console, with two
// simulated clusters: a first run whose cluster link is refused leaves
// nothing behind, a user sees only the cluster he is linked to, and a
// signed-out session stays signed out, also after a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "web/testing.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

TEST(Access, LinksSetupAndSignOutThroughTheBuiltConsole) {
  auto a = StartCluster(1);
  auto c = StartCluster(1);
  ASSERT_TRUE(a && c);
  Console::Options o;
  o.meta = {MetaAddrs(*a), MetaAddrs(*c)};
  o.env = {{"SESSION_SECRET", "e2e session secret for restarts"}};
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  auto Do = [&](const std::string& method, const std::string& target, const std::string& cookie = "",
                const std::string& body = "", Headers h = {}) {
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    if (!body.empty()) h.emplace_back("Content-Type", body.front() == '{' ? "application/json"
                                                                             : "application/x-www-form-urlencoded");
    return web::testing::Do(port, method, target, h, body);
  };
  Browser setup(console.url());
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(setup, *a));

  // A first administrator whose cluster link is refused is not kept: the
  // first run stays open and can be done again.
  json bad = AdminBody(Id(*a));
  bad["cluster_links"][0]["cluster_user"] = "";
  auto refused = Do("POST", "/api/v1/setup/admin", "", bad.dump());
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(CookieOf(refused), "") << "a refused setup signs nobody in";
  EXPECT_EQ(Do("GET", "/").header.Get("Location"), "/signup/admin/1");
  auto made = Do("POST", "/api/v1/setup/admin", "", AdminBody(Id(*a)).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string admin = CookieOf(made);

  // Bob, linked to A only, with a password the administrator chose.
  auto bob_made = Do("POST", "/api/int/v1/users", admin,
                     R"({"first_name":"Bob","last_name":"B","email":"bob@example.com","password":"bobs-pass-1"})");
  ASSERT_EQ(bob_made.status, 201) << bob_made.body;
  const auto bob_id = json::parse(bob_made.body)["id"].get<std::int64_t>();
  auto linked = Do("POST", "/api/int/v1/clusters/" + Id(*a) + "/user_links", admin,
                   json{{"user_id", bob_id}, {"cluster_id", Id(*a)}, {"cluster_user", "root"}}.dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  auto signed_in = Do("POST", "/auth", "", "email=bob%40example.com&password=bobs-pass-1");
  ASSERT_EQ(signed_in.status, 302) << signed_in.body;
  const std::string bob = CookieOf(signed_in);

  // What Bob reaches, and what the administrator reaches, of A and C.
  struct Case {
    std::string method, target, cookie;
    int status;
  } cases[] = {
      {"GET", "/api/int/v1/clusters/" + Id(*a), bob, 200},
      {"GET", "/api/int/v1/clusters/" + Id(*c), bob, 403},
      {"GET", "/api/int/v1/clusters/" + Id(*c) + "/nodes", bob, 403},
      {"GET", "/api/int/v1/clusters/" + Id(*c) + "/show-shards", bob, 403},
      {"GET", "/api/int/v1/clusters/" + Id(*c) + "/roles", bob, 403},
      {"GET", "/api/int/v1/clusters/" + Id(*c) + "/users", bob, 403},
      {"GET", "/clusters/" + Id(*c) + "/overview", bob, 403},
      {"GET", "/clusters/" + Id(*a) + "/overview", bob, 200},
      {"PUT", "/api/int/v1/clusters/" + Id(*c), bob, 403},
      {"PUT", "/api/int/v1/clusters/" + Id(*a), bob, 200},  // his own cluster
      {"GET", "/api/int/v1/clusters/" + Id(*c), admin, 200},
      {"GET", "/api/int/v1/clusters/" + Id(*c) + "/nodes", admin, 200},
  };
  for (const auto& k : cases) {
    auto r = Do(k.method, k.target, k.cookie, k.method == "PUT" ? R"({"display_name":"mine"})" : "");
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << ": " << r.body;
  }
  auto list = json::parse(Do("GET", "/api/int/v1/clusters", bob).body);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["cluster_id"], Id(*a));
  auto members = json::parse(Do("GET", "/api/int/v1/clusters/" + Id(*a) + "/users", bob).body);
  ASSERT_EQ(members.size(), 2u) << members.dump();  // Ada and Bob are linked to A
  for (const auto& m : members) {
    EXPECT_FALSE(m.contains("admin")) << m.dump();
    EXPECT_FALSE(m.contains("invite_nonce")) << m.dump();
  }

  // Another site cannot sign Bob out; his own sign-out ends the session for
  // every copy of the cookie, also after a restart.
  EXPECT_EQ(Do("GET", "/logout", bob, "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(Do("GET", "/logout", bob, "", {{"Referer", "https://evil.example/page"}}).status, 403);
  EXPECT_EQ(Do("GET", "/api/int/v1/me", bob).status, 200);
  EXPECT_EQ(Do("GET", "/logout", bob).status, 302);
  EXPECT_EQ(Do("GET", "/api/int/v1/me", bob).status, 401);
  console.Stop();
  ASSERT_TRUE(console.Start());
  EXPECT_EQ(Do("GET", "/api/int/v1/me", bob).status, 401);
  EXPECT_EQ(Do("GET", "/api/int/v1/me", admin).status, 200) << "a session that was not signed out still counts";
  auto again = Do("POST", "/auth", "", "email=bob%40example.com&password=bobs-pass-1");
  ASSERT_EQ(again.status, 302);
  EXPECT_EQ(Do("GET", "/api/int/v1/me", CookieOf(again)).status, 200);
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
