// End-to-end test of the built console on every store: invitation links
// pending when the store is upgraded to the version that keeps a link's
// issue time. Such a link keeps the deadline it had (72 hours after the
// user's row last changed before the upgrade); a later edit of the user does
// not extend it, and "Issue the link again" still issues it anew.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"

namespace e2e {
namespace {

using nlohmann::json;

// The store's text of the time `hours` ago (UTC), as the console writes it.
std::string HoursAgo(int hours) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours) * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

struct Invited {
  std::string id;
  std::string nonce;
};

void Invite(Browser& admin, const std::string& first, Invited& out) {
  const Reply r = admin.PostJSON(
      "/api/int/v1/users", json{{"first_name", first}, {"last_name", "Lee"}, {"email", first + "@example.com"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const json j = json::parse(r.body);
  out.id = j["id"].dump();
  out.nonce = j.value("invite_nonce", "");
  ASSERT_EQ(out.nonce.size(), 64u) << r.body;
}

class UpgradedLinks : public ::testing::TestWithParam<StoreChoice> {};

// Bob's invitation was sent 80 hours before the upgrade, Cy's 70 hours
// before; neither row changed since. The store is brought back to the
// schema before the issue time was kept, as a store of that version is
// (later migrations, which touch other tables, stay applied), and the
// console then migrates it as an upgrade does.
TEST_P(UpgradedLinks, AnEditDoesNotExtendALinkIssuedBeforeTheUpgrade) {
  StoreServer store;
  Console::Options o;
  ASSERT_NO_FATAL_FAILURE(StartStore(GetParam(), store, o));
  if (IsSkipped()) return;
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser ada(console.url());
  ASSERT_EQ(ada.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  ASSERT_EQ(ada.PostForm("/auth", kSignIn).status, 302);
  Invited bob, cy;
  ASSERT_NO_FATAL_FAILURE(Invite(ada, "bob", bob));
  ASSERT_NO_FATAL_FAILURE(Invite(ada, "cy", cy));
  console.Stop();

  ASSERT_TRUE(RunStoreSQL(store, console,
                          "UPDATE users SET updated_at = '" + HoursAgo(80) + "' WHERE email = 'bob@example.com';\n"
                          "UPDATE users SET updated_at = '" + HoursAgo(70) + "' WHERE email = 'cy@example.com';\n"
                          "ALTER TABLE users DROP COLUMN invite_issued_unix;\n"
                          "DELETE FROM schema_migration WHERE version IN ('0017', '0018');\n"));
  ASSERT_TRUE(console.Start());  // migrates, as an upgrade does
  ASSERT_EQ(ada.PostForm("/auth", kSignIn).status, 302);

  // The invited users' browsers. The reset page answers a link it does not
  // take with the sign-in page and 400.
  Browser visitor(console.url());
  const std::string activate_bob = "/users/activate/" + bob.nonce, reset_bob = "/auth/reset/" + bob.nonce;
  const std::string activate_cy = "/users/activate/" + cy.nonce, reset_cy = "/auth/reset/" + cy.nonce;
  EXPECT_EQ(visitor.Get(activate_bob).status, 404);
  EXPECT_EQ(visitor.Get(reset_bob).status, 400);
  EXPECT_EQ(visitor.Get(activate_cy).status, 200);

  // Renamed by the administrator: the rows change, the deadlines do not.
  const Reply renamed = ada.Do("PUT", "/api/int/v1/users/" + bob.id, R"({"first_name":"Renamed"})", "application/json");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  ASSERT_EQ(ada.Do("PUT", "/api/int/v1/users/" + cy.id, R"({"last_name":"Leigh"})", "application/json").status, 200);
  EXPECT_EQ(visitor.Get(activate_bob).status, 404);
  EXPECT_EQ(visitor.Get(reset_bob).status, 400);
  EXPECT_EQ(visitor.Get(activate_cy).status, 200);
  EXPECT_EQ(visitor.Get(reset_cy).status, 200);
  const Reply taken = visitor.PostForm("/users/activate", "invite_nonce=" + bob.nonce +
                                                           "&password=bob-pass-1&password_confirmation=bob-pass-1");
  EXPECT_EQ(taken.status, 404) << taken.body;

  // "Issue the link again": saved unchanged, Bob's link is issued anew.
  ASSERT_EQ(ada.Do("PUT", "/api/int/v1/users/" + bob.id, "{}", "application/json").status, 200);
  EXPECT_EQ(visitor.Get(activate_bob).status, 200);
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, UpgradedLinks, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
