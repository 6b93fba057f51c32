// End-to-end tests, on every store, that the console always keeps an
// administrator: the only one cannot take his own flag away, and two
// administrators who demote or delete each other at the same moment leave
// one of them an administrator.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"

namespace e2e {
namespace {

using nlohmann::json;

class LastAdministrator : public ::testing::TestWithParam<StoreChoice> {};

constexpr const char* kLastAdmin =
    R"({"error":"You can not remove the last administrator! Make another user an administrator first."})";

// The IDs of the administrators, as `admin` reads the user list.
std::vector<int> Admins(Browser& admin) {
  const Reply r = admin.Get("/api/int/v1/users", "application/json");
  std::vector<int> ids;
  if (r.status != 200) return ids;
  for (const auto& u : json::parse(r.body))
    if (u["admin"] == true) ids.push_back(u["id"]);
  return ids;
}

// Runs the two requests at once, as two browsers of two administrators.
std::pair<Reply, Reply> AtOnce(const std::string& url, const std::string& cookie_a, const std::string& method_a,
                               const std::string& path_a, const std::string& body_a, const std::string& cookie_b,
                               const std::string& method_b, const std::string& path_b, const std::string& body_b) {
  Reply a, b;
  std::thread ta([&] { a = Browser(url, 60).Do(method_a, path_a, body_a, "application/json", {cookie_a}); });
  std::thread tb([&] { b = Browser(url, 60).Do(method_b, path_b, body_b, "application/json", {cookie_b}); });
  ta.join();
  tb.join();
  return {a, b};
}

TEST_P(LastAdministrator, NoChangeLeavesTheConsoleWithoutOne) {
  const StoreChoice& kind = GetParam();
  StoreServer store;
  Console::Options o;
  ASSERT_NO_FATAL_FAILURE(StartStore(kind, store, o));
  if (IsSkipped()) return;
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser ada(console.url());
  ASSERT_EQ(ada.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  const Reply in = ada.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302);
  const std::string ada_cookie = SessionCookieHeader(in);
  const Reply me = ada.Get("/api/int/v1/me", "application/json");
  ASSERT_EQ(me.status, 200);
  const int ada_id = json::parse(me.body)["id"];
  const std::string ada_path = "/api/int/v1/users/" + std::to_string(ada_id);

  // The only administrator takes his own flag away, on his user's screen
  // (which sends the profile with it) or with the flag alone: refused.
  const json own = {{"first_name", "Ada"}, {"last_name", "Lovelace"}, {"email", "ada@example.com"}, {"admin", false}};
  for (const std::string& body : {own.dump(), std::string(R"({"admin":false})")}) {
    const Reply r = ada.Do("PUT", ada_path, body, "application/json");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, kLastAdmin);
  }
  EXPECT_EQ(Admins(ada), std::vector<int>{ada_id});
  // Nothing else of the change was stored either; other changes pass.
  EXPECT_EQ(ada.Do("PUT", ada_path, R"({"first_name":"Augusta","admin":true})", "application/json").status, 200);

  // A second administrator.
  const Reply made = ada.PostJSON("/api/int/v1/users", json{{"first_name", "Bo"},
                                                            {"last_name", "Ng"},
                                                            {"email", "bo@example.com"},
                                                            {"password", "bo password 1"},
                                                            {"admin", true}}
                                                           .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const int bo_id = json::parse(made.body)["id"];
  const std::string bo_path = "/api/int/v1/users/" + std::to_string(bo_id);
  Browser bo(console.url());
  const Reply bo_in = bo.PostForm("/auth", "email=bo%40example.com&password=bo+password+1");
  ASSERT_EQ(bo_in.status, 302);
  const std::string bo_cookie = SessionCookieHeader(bo_in);
  const std::string demote = R"({"admin":false})";
  const std::string promote = R"({"admin":true})";

  // Each demotes the other at the same moment, again and again: one of the
  // two stays an administrator each time.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto [a, b] = AtOnce(console.url(), ada_cookie, "PUT", bo_path, demote, bo_cookie, "PUT", ada_path, demote);
    // The one served second is refused: 400 when it passed the
    // administrator check before the other's change, else 401.
    EXPECT_TRUE(a.status == 200 || a.status == 400 || a.status == 401) << a.status << a.body;
    EXPECT_TRUE(b.status == 200 || b.status == 400 || b.status == 401) << b.status << b.body;
    EXPECT_NE(a.status == 200, b.status == 200) << a.body << " / " << b.body;
    std::vector<int> admins = Admins(a.status == 200 ? ada : bo);
    ASSERT_EQ(admins.size(), 1u) << a.body << " / " << b.body;
    Browser& left = admins[0] == ada_id ? ada : bo;
    ASSERT_EQ(left.Do("PUT", admins[0] == ada_id ? bo_path : ada_path, promote, "application/json").status, 200);
  }
  ASSERT_EQ(Admins(ada).size(), 2u);

  // Each deletes the other at the same moment, one by the batch deletion.
  auto [a, b] = AtOnce(console.url(), ada_cookie, "DELETE", "/api/int/v1/users?ids=" + std::to_string(bo_id), "",
                       bo_cookie, "DELETE", ada_path, "");
  EXPECT_TRUE(a.status == 200 || a.status == 400 || a.status == 401) << a.status << a.body;
  EXPECT_TRUE(b.status == 200 || b.status == 400 || b.status == 401) << b.status << b.body;
  EXPECT_NE(a.status == 200, b.status == 200) << a.body << " / " << b.body;
  std::vector<int> admins = Admins(a.status == 200 ? ada : bo);
  EXPECT_EQ(admins.size(), 1u) << a.body << " / " << b.body;
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, LastAdministrator, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
