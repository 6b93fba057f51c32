// End-to-end tests of the console-user API on every store: creations of one
// e-mail address racing each other, a batch deletion naming too many users,
// and the answer to an invitation.
#include <gtest/gtest.h>

#include <regex>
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

// SQLite (the console's own file) and the store servers.
using Store = StoreChoice;

class UsersOnEveryStore : public ::testing::TestWithParam<Store> {};

// Thirty creations of one e-mail address at once: one is created, every
// other is refused with the validation answer the taken address gets (a
// unique index refusing the row, when a creation passed the check before
// another was stored, answers the same). A batch deletion naming more users
// than the configured cap is refused with 400 and deletes nothing. An
// invitation without a password answers the generated one it stores, which
// signs in.
TEST_P(UsersOnEveryStore, RacingCreationsCappedDeletionsAndInvitations) {
  const Store& kind = GetParam();
  StoreServer store;
  Console::Options o;
  ASSERT_NO_FATAL_FAILURE(StartStore(kind, store, o));
  if (IsSkipped()) return;
  o.extra_toml = "[users]\nmax-batch-delete = 100\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url());
  ASSERT_EQ(admin.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  const Reply in = admin.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302);
  const std::string cookie = SessionCookieHeader(in);

  constexpr int kCreations = 30;
  const std::string body = json{{"first_name", "Ann"}, {"last_name", "Lee"}, {"email", "ann@example.com"}}.dump();
  std::vector<Reply> replies(kCreations);
  std::vector<std::thread> creations;
  for (int i = 0; i < kCreations; ++i) {
    creations.emplace_back([&, i] {
      replies[i] = Browser(console.url(), 60).Do("POST", "/api/int/v1/users", body, "application/json", {cookie});
    });
  }
  for (auto& t : creations) t.join();
  int created = 0;
  for (const Reply& r : replies) {
    if (r.status == 201) {
      ++created;
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.error << r.body;
    EXPECT_EQ(r.body, R"({"errors":{"email":["Email has already been taken."]}})");
  }
  EXPECT_EQ(created, 1);

  // The invitation's answer: a generated password of 20 hexadecimal
  // characters, in both keys, which signs the invited user in.
  const Reply invited = admin.PostJSON("/api/int/v1/users", json{{"first_name", "Bo"},
                                                                  {"last_name", "Ng"},
                                                                  {"email", "bo@example.com"}}
                                                                 .dump());
  ASSERT_EQ(invited.status, 201) << invited.body;
  const json j = json::parse(invited.body);
  const std::string password = j["password"];
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{20}"))) << invited.body;
  EXPECT_EQ(j["confirmation"], password);
  const Reply bo = Browser(console.url()).PostForm("/auth", "email=bo%40example.com&password=" + password);
  EXPECT_EQ(bo.status, 302) << bo.headers;

  // One ID past the cap is refused, the invited user's among them.
  std::string ids;
  for (int id = 1000; id < 1101; ++id) ids += std::to_string(id) + ",";
  ids += j["id"].dump();
  const Reply capped = admin.Do("DELETE", "/api/int/v1/users?ids=" + ids);
  EXPECT_EQ(capped.status, 400) << capped.body;
  const Reply users = admin.Get("/api/int/v1/users");
  ASSERT_EQ(users.status, 200);
  EXPECT_EQ(json::parse(users.body).size(), 3u) << users.body;
  EXPECT_TRUE(console.Running());
}

const Store kStores[] = {{"sqlite3", nullptr}, {kStoreKinds[0].name, &kStoreKinds[0]}, {kStoreKinds[1].name, &kStoreKinds[1]}};

INSTANTIATE_TEST_SUITE_P(Stores, UsersOnEveryStore, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
