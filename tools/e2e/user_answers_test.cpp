// End-to-end checks of the built console's answers about console users and
// of the ways a sign-in may be posted: every answer about a user carries
// "password" and "confirmation" (empty when read, as sent when changed) and
// never a password hash; POST /auth signs in from a form and from a JSON
// body alike, failures of either count against the same sign-in limits, and
// another site can post neither.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// The keys of the user record that `r` answers, in its order.
std::vector<std::string> Keys(const Reply& r) {
  const nlohmann::ordered_json user = nlohmann::ordered_json::parse(r.body, nullptr, false);
  std::vector<std::string> keys;
  for (auto it = user.begin(); it != user.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Checks that `user` (what `what` answered) carries "password" and
// "confirmation" with these values and no password hash.
void HasPasswordKeys(const json& user, const std::string& what, const std::string& password = "",
                     const std::string& confirmation = "") {
  ASSERT_TRUE(user.is_object()) << what << ": " << user.dump();
  EXPECT_EQ(user.value("password", "missing"), password) << what << ": " << user.dump();
  EXPECT_EQ(user.value("confirmation", "missing"), confirmation) << what << ": " << user.dump();
  EXPECT_EQ(user.dump().find("$2"), std::string::npos) << what << " holds a hash: " << user.dump();
}

TEST(UserAnswers, EveryAnswerAboutAUserCarriesThePasswordKeysAndNoHash) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Browser& admin = *s.b;
  const std::string id = Id(*s.cluster);

  const Reply made = admin.PostJSON(
      "/api/int/v1/users",
      R"({"first_name":"Bob","last_name":"Lee","email":"bob@example.com","password":"bob-pass-1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  HasPasswordKeys(Parse(made), "creation", "bob-pass-1", "bob-pass-1");
  const std::string bob_id = std::to_string(Parse(made).value("id", 0));
  ASSERT_EQ(admin.PostJSON("/api/int/v1/clusters/" + id + "/user_links/batch/root",
                           R"([{"user_id":)" + bob_id + "}]")
                .status,
            201);
  Browser bob(s.console->url());
  ASSERT_EQ(bob.PostForm("/auth", "email=bob%40example.com&password=bob-pass-1").status, 302);

  // Reads: the record's keys in the record's order, the two empty.
  const Reply me_reply = admin.Get("/api/int/v1/me", "application/json");
  const json me = Parse(me_reply);
  EXPECT_EQ(Keys(me_reply), (std::vector<std::string>{"id", "first_name", "last_name", "email", "password", "confirmation",
                                                "admin", "invite_nonce", "created_at", "updated_at", "cluster_links",
                                                "name"}))
      << me.dump();
  HasPasswordKeys(me, "the administrator's /me");
  HasPasswordKeys(Parse(bob.Get("/api/int/v1/me", "application/json")), "a member's /me");
  HasPasswordKeys(Parse(admin.Get("/api/int/v1/users/" + bob_id, "application/json")), "one user");
  for (const char* path : {"/api/int/v1/users", "/api/int/v1/clusters/{}/users", "/api/int/v1/clusters/{}/user_links/batch/root"}) {
    std::string p = path;
    if (auto at = p.find("{}"); at != std::string::npos) p.replace(at, 2, id);
    for (Browser* b : {&admin, &bob}) {
      const Reply r = b->Get(p, "application/json");
      if (b == &bob && p == "/api/int/v1/users") continue;  // administrators only
      ASSERT_EQ(r.status, 200) << p << ": " << r.body;
      const json list = Parse(r);
      ASSERT_FALSE(list.empty()) << p;
      for (const auto& u : list) HasPasswordKeys(u, p + (b == &bob ? " (member)" : ""));
    }
  }

  // Changes echo what was sent, and the answer after them is empty again.
  const Reply renamed = bob.Do("PUT", "/api/int/v1/me", R"({"first_name":"Robert"})", "application/json");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  HasPasswordKeys(Parse(renamed), "a member's own change");
  const Reply changed = admin.Do("PUT", "/api/int/v1/users/" + bob_id,
                                 R"({"password":"bob-pass-2","confirmation":"bob-pass-2"})", "application/json");
  ASSERT_EQ(changed.status, 200) << changed.body;
  HasPasswordKeys(Parse(changed), "a change", "bob-pass-2", "bob-pass-2");
  HasPasswordKeys(Parse(admin.Get("/api/int/v1/users/" + bob_id, "application/json")), "one user, changed");
}

TEST(UserAnswers, ASignInPostedAsJSONSignsIn) {
  Console::Options o;
  o.extra_toml = "[sign-in]\nfailures-per-account = 2\nfailures-per-address = 1000\n"
                 "failures-per-account-overall = 1000\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  {
    Browser setup(console.url());
    ASSERT_EQ(setup.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  }
  const std::string right = json{{"email", "ada@example.com"}, {"password", "correct horse 1"}}.dump();

  // Signed in, as by the form: the start page, then the user's own record.
  Browser b(console.url());
  const Reply in = b.PostJSON("/auth", right);
  EXPECT_EQ(in.status, 302) << in.body;
  EXPECT_EQ(in.location, console.url() + "/");
  EXPECT_EQ(b.Get("/api/int/v1/me", "application/json").status, 200);

  // Another site's page can post neither a JSON nor a form sign-in; JSON
  // sent as text (which a page may send without asking) signs nobody in.
  struct Refused {
    const char* what;
    std::string type;
    std::vector<std::string> headers;
    long status;
  };
  const std::string form = kSignIn;
  for (const Refused& r : std::vector<Refused>{
           {"JSON from another origin", "application/json", {"Origin: https://evil.example"}, 403},
           {"JSON, cross-site", "application/json", {"Sec-Fetch-Site: cross-site"}, 403},
           {"form from another origin", "application/x-www-form-urlencoded", {"Origin: https://evil.example"}, 403},
           {"JSON as text", "text/plain", {}, 401},
       }) {
    Browser other(console.url());
    const Reply a = other.Do("POST", "/auth", r.type == "application/x-www-form-urlencoded" ? form : right, r.type,
                             r.headers);
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.body;
    EXPECT_EQ(other.Get("/api/int/v1/me", "application/json").status, 401) << r.what;
  }

  // Wrong passwords posted as JSON are failed sign-ins of the account they
  // name: past the limit, the form is held too.
  Browser guesser(console.url());
  for (const char* guess : {"guess 1", "guess 2"}) {
    const Reply wrong = guesser.PostJSON("/auth", json{{"email", "ada@example.com"}, {"password", guess}}.dump());
    EXPECT_EQ(wrong.status, 401) << wrong.body;
  }
  EXPECT_EQ(guesser.PostForm("/auth", kSignIn).status, 429);
  // A body that is no sign-in fails as one, and nothing breaks (each from
  // an address of its own: they all name the same account, "").
  int source = 10;
  for (const char* body : {"[]", "{\"email\":7}", "{", "{\"email\":\"a\\u0000\"}"}) {
    Browser odd(console.url());
    odd.set_source("127.0.0." + std::to_string(source++));
    EXPECT_EQ(odd.PostJSON("/auth", body).status, 401) << body;
  }
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
