// Text that the store cannot hold, through the built console on each store
// (SQLite, PostgreSQL, MariaDB): bytes that are not UTF-8 in a path, query
// or form, and texts longer than their column, are refused with 400 in the
// console's own words, the same on every store, and nothing is written
// (an address at sign-in is a failed sign-in instead).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_console.h"

namespace e2e {
namespace {

using nlohmann::json;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// `n` times the two-byte letter "é": n characters, 2n bytes.
std::string Accents(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xC3\xA9";
  return out;
}

// The console on the store, connected to a simulated cluster; set up by
// the test itself.
class StoreText : public OnEveryStore {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    if (IsSkipped()) return;
    id_ = Id(*cluster_);
  }

  // A refusal in the console's words that names `key` among its
  // validation errors.
  void ExpectFieldRefused(const Reply& r, const std::string& key, const std::string& what) {
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
    const json j = Parse(r);
    EXPECT_TRUE(j.is_object() && j.contains("errors") && j["errors"].contains(key)) << what << ": " << r.body;
  }

  std::string id_;
};

// Bytes that are not UTF-8 are refused wherever text comes in, as a NUL
// byte is; UTF-8 text beside them is served.
TEST_P(StoreText, TextThatIsNotUTF8IsRefused) {
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(*b_, *cluster_));
  const std::string c = "/api/int/v1/clusters/" + id_;
  struct Case {
    const char* what;
    std::string method, path, body, type;
  };
  const std::vector<Case> cases = {
      {"cluster user in the path", "GET", c + "/user_links/batch/%FF", "", ""},
      {"cluster ID in the path", "GET", "/api/int/v1/clusters/%FF/user_links", "", ""},
      {"half a letter in the path", "DELETE", c + "/user_links/batch/r%C3", "", ""},
      {"cluster ID in the query", "GET", "/api/int/v1/explorers?cluster_id=%FF", "", ""},
      {"user IDs in the query", "DELETE", "/api/int/v1/users?ids=9%FF", "", ""},
      {"surrogate in the path", "GET", c + "/user_links/batch/%ED%A0%80", "", ""},
      {"display name in a JSON body", "PUT", c, "{\"display_name\":\"a\xFF\"}", "application/json"},
  };
  for (const Case& k : cases) {
    Reply r = b_->Do(k.method, k.path, k.body, k.type);
    EXPECT_EQ(r.status, 400) << k.what << ": " << r.body;
    EXPECT_EQ(r.body.find("Internal Server Error"), std::string::npos) << k.what << ": " << r.body;
  }
  // At sign-in such an address is a failed sign-in like any other, and a
  // password reset for it is answered as for any unknown address.
  const std::string form = "application/x-www-form-urlencoded";
  Reply sign_in = b_->Do("POST", "/auth", "email=ada%FF%40example.com&password=x", form);
  EXPECT_EQ(sign_in.status, 401) << sign_in.body;
  EXPECT_NE(sign_in.body.find("There was a problem with your email"), std::string::npos) << sign_in.body;
  EXPECT_NE(sign_in.body.find("name=\"password\""), std::string::npos) << sign_in.body;
  Reply reset = b_->Do("POST", "/auth/reset", "email=ada%FF%40example.com", form);
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_NE(reset.body.find("We have emailed you reset instructions."), std::string::npos) << reset.body;

  // The path's refusal says what was wrong.
  Reply path = b_->Get(c + "/user_links/batch/%FF", "application/json");
  EXPECT_NE(path.body.find("UTF-8"), std::string::npos) << path.body;

  // UTF-8 text is served.
  EXPECT_EQ(b_->Get(c + "/user_links/batch/r%C3%A9ader").status, 200);
  EXPECT_EQ(b_->Get("/api/int/v1/explorers?cluster_id=%C3%A9").status, 200);
  Reply renamed = b_->Do("PUT", c, json{{"display_name", "\xC3\xA9t\xC3\xA9"}}.dump(), "application/json");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(console_->Running());
}

// Texts longer than their column are refused with 400 naming the field, on
// every store (SQLite would keep them), counted in characters as the store
// servers count them; a text at the limit is kept.
TEST_P(StoreText, TextLongerThanItsColumnIsRefused) {
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(*b_, id_));
  // The cluster's name in the set-up.
  Reply named = b_->PostJSON("/api/v1/setup/clusters/" + id_, json{{"display_name", std::string(3000, 'n')}}.dump());
  ExpectFieldRefused(named, "display_name", "set-up display name");
  Reply made = b_->PostJSON("/api/v1/setup/admin", AdminBody(id_).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(b_->PostForm("/auth", kSignIn).status, 302);

  const std::string c = "/api/int/v1/clusters/" + id_;
  ExpectFieldRefused(b_->Do("PUT", c, json{{"display_name", std::string(3000, 'd')}}.dump(), "application/json"),
                     "display_name", "display name");
  ExpectFieldRefused(b_->Do("PUT", c, json{{"display_name", Accents(256)}}.dump(), "application/json"),
                     "display_name", "256 two-byte letters");
  Reply at_limit = b_->Do("PUT", c, json{{"display_name", Accents(255)}}.dump(), "application/json");
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;

  ExpectFieldRefused(b_->PostJSON("/api/int/v1/explorers",
                                  json{{"cluster_id", std::string(300, '7')}, {"name", "mine"}, {"data", "{}"}}.dump()),
                     "cluster_id", "explorer's cluster ID");
  ExpectFieldRefused(b_->PostJSON("/api/int/v1/explorers",
                                  json{{"cluster_id", id_}, {"name", std::string(256, 'x')}, {"data", "{}"}}.dump()),
                     "name", "explorer's name");
  Reply saved = b_->PostJSON("/api/int/v1/explorers",
                             json{{"cluster_id", id_}, {"name", Accents(255)}, {"data", "{}"}}.dump());
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string explorer = "/api/int/v1/explorers/" + std::to_string(Parse(saved).value("id", 0));
  ExpectFieldRefused(b_->Do("PUT", explorer, json{{"name", std::string(300, 'y')}}.dump(), "application/json"),
                     "name", "explorer's new name");

  // The other texts a request writes, already bounded: a cluster user, a
  // console user's name, a registering node's version.
  ExpectFieldRefused(b_->PostJSON(c + "/user_links", json{{"user_id", 1}, {"cluster_id", id_},
                                                          {"cluster_user", std::string(300, 'u')}}.dump()),
                     "cluster_user", "cluster user");
  ExpectFieldRefused(b_->PostJSON("/api/int/v1/users", json{{"first_name", std::string(300, 'f')},
                                                            {"last_name", "L"},
                                                            {"email", "long@example.com"}}.dump()),
                     "first_name", "first name");

  // Nothing of the refused texts was kept.
  Reply clusters = b_->Get("/api/int/v1/clusters");
  ASSERT_EQ(clusters.status, 200) << clusters.body;
  EXPECT_EQ(Parse(clusters)[0].value("display_name", ""), Accents(255));
  Reply explorers = b_->Get("/api/int/v1/explorers?cluster_id=" + id_);
  ASSERT_EQ(Parse(explorers).size(), 1u) << explorers.body;
  EXPECT_EQ(Parse(explorers)[0].value("name", ""), Accents(255));
  EXPECT_TRUE(console_->Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreText, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
