#include "actions/home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string_view>
#include <thread>

#include "actions/app.h"
#include "actions/app_test_util.h"
#include "actions/ctx/sign_in_marker.h"
#include "actions/throttle.h"
#include "base/wait_test_util.h"
#include "bcrypt/pool.h"
#include "bcrypt/pool_test_util.h"
#include "config/load/load.h"
#include "mail/mail.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/store_test_util.h"
#include "models/user_cluster_link.h"
#include "reverb/client_address.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Headers;

constexpr char kAuthFailed[] = "There was a problem with your email/password.";
constexpr char kBadToken[] = "Invalid or Expired Reset Token.";
constexpr char kSent[] = "We have emailed you reset instructions.";

// `s` escaped as a form value.
std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') out += static_cast<char>(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

// Keeps every message instead of sending it.
class CapturingSender : public mail::Sender {
 public:
  base::Error DialAndSend(const std::vector<mail::Message>& messages) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& m : messages) sent.push_back(m);
    return {};
  }
  std::vector<mail::Message> Sent() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<mail::Message> sent;
};

// The application router over a migrated SQLite store, on loopback, with
// mail captured in memory.
class HomePages : public testing::AppOnLoopback {
 protected:
  void SetUp() override {
    testing::AppOnLoopback::SetUp();
    mail::Config mc;
    mc.AppURL = "http://console.test";
    mc.Host = "127.0.0.1";
    mc.Port = 25;
    mc.FromEmail = "noreply@console.test";
    mail::InitMail(mc);
    sender = std::make_shared<CapturingSender>();
    mail::SetMailer(sender);
    mail::Sync = true;
    Serve();
  }
  void TearDown() override {
    testing::AppOnLoopback::TearDown();
    mail::Sync = false;
  }

  web::testing::Reply Do(const std::string& method, const std::string& target, const std::string& cookie = "",
                         const std::string& form = "") {
    Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    if (!form.empty() || method == "POST" || method == "PUT")
      h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Send(method, target, h, form);
  }

  models::User AddUser(const std::string& email, const std::string& password) {
    models::User u;
    u.FirstName = "Ann";
    u.LastName = "Smith";
    u.Email = email;
    u.Password = password;
    return StoreUser(u);
  }

  void AddCluster(const std::string& id) { AddProduct(id, "node-" + id); }
  void LinkTo(const models::User& u, const std::string& cluster_id) {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      models::UserClusterLink l;
      l.UserID = u.ID;
      l.ClusterID = cluster_id;
      l.ClusterUser = "ops";
      return models::Create(tx, l);
    }));
  }

  // Sets the user's pending link as issued `age` ago, and his row as last
  // changed then.
  void Age(const models::User& u, std::chrono::seconds age) {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      const models::Time then = models::Now() - age;
      return tx.Exec("UPDATE users SET updated_at = ?, invite_issued_unix = ? WHERE id = ?",
                     {then, then.time_since_epoch().count(), u.ID});
    }));
  }


  // Signs in and returns the session cookie.
  std::string SignIn(const std::string& email, const std::string& password) {
    auto r = Do("POST", "/auth", "", "email=" + email + "&password=" + password);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header.Get("Location"), "/");
    return CookieOf(r);
  }

  // Asks for a reset mail and returns the token its link carries.
  std::string RequestReset(const std::string& email) {
    size_t before = sender->Sent().size();
    auto r = Do("POST", "/auth/reset", "", "email=" + email);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(kSent));
    auto sent = sender->Sent();
    if (sent.size() != before + 1) {
      ADD_FAILURE() << "no mail sent";
      return "";
    }
    std::smatch m;
    const std::string body = sent.back().Body;
    EXPECT_TRUE(std::regex_search(body, m, std::regex("http://console.test/auth/reset/([0-9a-f]+)"))) << body;
    return m.size() > 1 ? m[1].str() : "";
  }

  std::shared_ptr<CapturingSender> sender;
};

TEST_F(HomePages, StartPageSendsEachVisitorOn) {
  // First run: no console user at all, with or without a session.
  auto first = Do("GET", "/");
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header.Get("Location"), "/signup/admin/1");

  models::User ann = AddUser("ann@example.com", "secret-1");
  auto anonymous = Do("GET", "/");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_THAT(anonymous.body, HasSubstr("action=\"/auth\""));

  std::string cookie = SignIn("ann@example.com", "secret-1");
  auto none = Do("GET", "/", cookie);
  EXPECT_EQ(none.status, 302);
  EXPECT_EQ(none.header.Get("Location"), "/clusters/not_registered");

  AddCluster("7");
  AddCluster("9");
  auto to_first = Do("GET", "/", cookie);
  EXPECT_EQ(to_first.header.Get("Location"), "/clusters/7/overview");
  cookie = CookieOf(to_first);  // the session now names cluster 7
  ASSERT_FALSE(cookie.empty());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/?welcome=true", "/clusters/7/overview?welcome=true"},
      {"/?welcome=TRUE", "/clusters/7/overview"},
      {"/?welcome=1", "/clusters/7/overview"},
      {"/", "/clusters/7/overview"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    auto r = Do("GET", target, cookie);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header.Get("Location"), location);
  }

  // A user who is not an administrator goes on to a cluster he is linked
  // to, also when the session names another one.
  LinkTo(ann, "9");
  auto linked = Do("GET", "/", cookie);
  EXPECT_EQ(linked.header.Get("Location"), "/clusters/9/overview");
}

TEST_F(HomePages, SignInFailuresLookAlike) {
  AddUser("ann@example.com", "secret-1");
  struct Case {
    std::string form;
    std::string shown_email;
  } cases[] = {
      {"email=ann@example.com&password=wrong", "ann@example.com"},
      {"email=nobody@example.com&password=secret-1", "nobody@example.com"},
      {"email=ann@example.com&password=", "ann@example.com"},
      {"email=&password=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = Do("POST", "/auth", "", c.form);
    EXPECT_EQ(r.status, 401);
    EXPECT_THAT(r.body, HasSubstr(kAuthFailed));
    EXPECT_THAT(r.body, HasSubstr("value=\"" + c.shown_email + "\""));
    EXPECT_EQ(r.header.Get("Location"), "");
  }
  EXPECT_THAT(log, Not(HasSubstr("secret-1")));
}

// The sign-in binds its body: a JSON object signs in as the form does, and
// fails as it does.
TEST_F(HomePages, SignInTakesAFormOrAJSONBody) {
  AddUser("ann@example.com", "secret-1");
  auto post = [&](const std::string& type, const std::string& body) {
    return Send("POST", "/auth", {{"Content-Type", type}}, body);
  };
  auto in = post("application/json", R"({"email":"ann@example.com","password":"secret-1"})");
  EXPECT_EQ(in.status, 302) << in.body;
  EXPECT_EQ(in.header.Get("Location"), "/");
  EXPECT_EQ(Do("GET", "/", CookieOf(in)).header.Get("Location"), "/clusters/not_registered");

  struct Case {
    std::string type, body, shown_email;
  } cases[] = {
      {"application/json", R"({"email":"ann@example.com","password":"wrong"})", "ann@example.com"},
      {"application/json; charset=utf-8", R"({"email":"ann@example.com"})", "ann@example.com"},
      {"application/json", R"({"email":5,"password":"secret-1"})", ""},
      {"application/json", R"(["ann@example.com","secret-1"])", ""},
      {"application/json", R"({"email":"ann@example.com\u0000","password":"secret-1"})", ""},
      {"application/json", "{", ""},
      // Text that another site's page may send without asking is no JSON.
      {"text/plain", R"({"email":"ann@example.com","password":"secret-1"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    auto r = post(c.type, c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_THAT(r.body, HasSubstr(kAuthFailed));
    EXPECT_THAT(r.body, HasSubstr("value=\"" + c.shown_email + "\""));
    EXPECT_EQ(CookieOf(r), "");
  }
  EXPECT_THAT(log, Not(HasSubstr("secret-1")));
}

// The address is looked up as typed, then with its ASCII letters
// lower-cased (as every address is stored): the address typed with capitals
// at set-up signs in as typed, in a form or in JSON. Nothing else is folded.
TEST_F(HomePages, SignInFindsTheAddressAsTypedOrLowerCased) {
  AddUser("ann@example.com", "secret-1");
  struct Case {
    std::string email;  // as typed
    std::string password;
    int status;
  } cases[] = {
      // Successes between the failures clear the account's count.
      {"Ann@Example.com", "secret-1", 302},
      {"ann@example.com ", "secret-1", 401},
      {" ann@example.com", "secret-1", 401},
      {"ANN@EXAMPLE.COM", "secret-1", 302},
      {"ann@example.com\t", "secret-1", 401},
      {"Ann@Example.com ", "secret-1", 401},
      {"ann@example.com", "secret-1", 302},
      {"\xc3\xa1nn@example.com", "secret-1", 401},  // an accent is another letter
      {"Ann@Example.com", "wrong", 401},
      {"aNn@example.COM", "secret-1", 302},
  };
  for (const auto& c : cases) {
    const nlohmann::json body = {{"email", c.email}, {"password", c.password}};
    for (const bool json : {false, true}) {
      SCOPED_TRACE((json ? "JSON " : "form ") + body.dump());
      auto r = json ? Send("POST", "/auth", {{"Content-Type", "application/json"}}, body.dump())
                    : Do("POST", "/auth", "", "email=" + FormEscape(c.email) + "&password=" + c.password);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 302) {
        // Signed in as ann.
        EXPECT_EQ(Do("GET", "/", CookieOf(r)).header.Get("Location"), "/clusters/not_registered");
      } else {
        EXPECT_THAT(r.body, HasSubstr(kAuthFailed));
        EXPECT_EQ(CookieOf(r), "");
      }
    }
  }
}

TEST_F(HomePages, SignInAndOut) {
  AddUser("ann@example.com", "secret-1");
  AddCluster("7");
  std::string cookie = SignIn("ann@example.com", "secret-1");
  EXPECT_THAT(cookie, HasSubstr("_reverb_session="));
  EXPECT_EQ(Do("GET", "/", cookie).header.Get("Location"), "/clusters/7/overview");
  EXPECT_THAT(log, Not(HasSubstr("secret-1")));

  for (const std::string method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    std::string signed_in = SignIn("ann@example.com", "secret-1");
    auto out = Do(method, "/logout", signed_in);
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header.Get("Location"), "/");
    auto after = Do("GET", "/", CookieOf(out));
    EXPECT_EQ(after.status, 200);  // the sign-in page again
    EXPECT_THAT(after.body, HasSubstr("action=\"/auth\""));
  }
}

// The sign-in page leads back to the page the user was on ("return_to"):
// a path of the console only, kept through a failed attempt; any other
// text leads to the start page as ever.
TEST_F(HomePages, SignInLeadsBackToALocalPathOnly) {
  AddUser("ann@example.com", "secret-1");
  AddCluster("7");
  const std::string form = "email=ann@example.com&password=secret-1&return_to=";
  struct Case {
    std::string sent;      // escaped as a form value
    std::string location;  // after signing in
  } cases[] = {
      {"%2Fclusters%2F7%2Fqueries", "/clusters/7/queries"},
      {"%2Fclusters%2F7%2Fdatabases%2Fmanager%2Ftelegraf%3Fx%3D1", "/clusters/7/databases/manager/telegraf?x=1"},
      {"", "/"},
      {"%2F%2Fevil.example%2F", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},
      {"%2F%5Cevil.example", "/"},
      {"%2F%09%2Fevil.example", "/"},
      {"%2Flogout", "/"},
      {"%2Flogout%3Fx%3D1", "/"},
  };
  int unknown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // The page carries a local path on to its form, escaped, and nothing
    // else.
    auto page = Do("GET", "/?return_to=" + c.sent);
    EXPECT_EQ(page.status, 200);
    const bool local = c.location != "/";
    EXPECT_EQ(page.body.find("name=\"return_to\"") != std::string::npos, local) << page.body;
    // A failed attempt (each of another address, so that none is slowed)
    // keeps it.
    auto failed = Do("POST", "/auth", "",
                     "email=nobody" + std::to_string(++unknown) + "@example.com&password=wrong&return_to=" + c.sent);
    EXPECT_EQ(failed.status, 401);
    EXPECT_EQ(failed.body.find("name=\"return_to\"") != std::string::npos, local) << failed.body;
    auto in = Do("POST", "/auth", "", form + c.sent);
    EXPECT_EQ(in.status, 302) << in.body;
    EXPECT_EQ(in.header.Get("Location"), c.location);
    // Already signed in (in another tab, say): straight there.
    auto again = Do("GET", "/?return_to=" + c.sent, CookieOf(in));
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(again.header.Get("Location"), local ? c.location : "/clusters/7/overview");
  }
  auto page = Do("GET", "/?return_to=%2Fclusters%2F7%2Fdatabases%2Fmanager%2Ftelegraf%3Fx%3D1");
  EXPECT_THAT(page.body, HasSubstr("value=\"/clusters/7/databases/manager/telegraf?x&#x3D;1\""));
}

TEST_F(HomePages, ResetRequestMailsALinkWithoutTellingWhoExists) {
  models::User ann = AddUser("ann@example.com", "secret-1");
  auto page = Do("GET", "/auth/reset");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("name=\"email\""));

  std::string token = RequestReset("ann@example.com");
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(Reload(ann).InviteNonce, token);
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].To, ::testing::ElementsAre("ann@example.com"));

  // A second request replaces the token: only the newest link works.
  std::string newer = RequestReset("ann@example.com");
  EXPECT_NE(newer, token);
  EXPECT_EQ(Do("GET", "/auth/reset/" + token).status, 400);
  EXPECT_EQ(Do("GET", "/auth/reset/" + newer).status, 200);

  // An unknown address gets the same answer and no mail.
  auto unknown = Do("POST", "/auth/reset", "", "email=nobody@example.com");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_THAT(unknown.body, HasSubstr(kSent));
  EXPECT_EQ(sender->Sent().size(), 2u);

  // The address typed with capitals is the account's, as it was stored: the
  // page that says a mail went out is true for it too (the sign-in form
  // still compares the address exactly as typed).
  const std::string capitals = RequestReset("ANN@Example.COM");
  EXPECT_EQ(Reload(ann).InviteNonce, capitals);
  ASSERT_EQ(sender->Sent().size(), 3u);
  EXPECT_THAT(sender->Sent().back().To, ::testing::ElementsAre("ann@example.com"));
}

TEST_F(HomePages, ResetWithTheMailedLink) {
  models::User ann = AddUser("ann@example.com", "secret-1");
  std::string token = RequestReset("ann@example.com");
  ASSERT_FALSE(token.empty());

  auto form = Do("GET", "/auth/reset/" + token);
  EXPECT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("name=\"invite_nonce\" value=\"" + token + "\""));

  // Confirmation differs: the form again, token still in it, token still valid.
  auto mismatch = Do("PUT", "/auth/reset", "", "invite_nonce=" + token + "&password=new-pass&confirmation=other");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_THAT(mismatch.body, HasSubstr("value=\"" + token + "\""));
  EXPECT_THAT(mismatch.body, HasSubstr("does not match confirmation"));
  EXPECT_EQ(Reload(ann).InviteNonce, token);

  // bcrypt reads 72 bytes: a longer password is refused, not cut.
  const std::string long_pass(73, 'p');
  auto too_long = Do("PUT", "/auth/reset", "", "invite_nonce=" + token + "&password=" + long_pass + "&confirmation=" + long_pass);
  EXPECT_EQ(too_long.status, 400);
  EXPECT_THAT(too_long.body, HasSubstr("Password must be at most 72 bytes long (the password hash reads no more)."));
  EXPECT_EQ(Reload(ann).InviteNonce, token);
  // Nor may it be short.
  auto too_short = Do("PUT", "/auth/reset", "", "invite_nonce=" + token + "&password=b&confirmation=b");
  EXPECT_EQ(too_short.status, 400);
  EXPECT_THAT(too_short.body, HasSubstr("Password must be at least 8 characters long."));
  EXPECT_EQ(Reload(ann).Hash, ann.Hash);

  // Fields other than the password are not taken from the form.
  auto done = Do("PUT", "/auth/reset", "",
                 "invite_nonce=" + token + "&password=new-pass&confirmation=new-pass&email=evil@example.com&admin=true");
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(done.header.Get("Location"), "/");
  EXPECT_THAT(CookieOf(done), HasSubstr("_reverb_session="));
  models::User after = Reload(ann);
  EXPECT_EQ(after.Email, "ann@example.com");
  EXPECT_FALSE(after.Admin);
  EXPECT_EQ(after.InviteNonce, "");
  EXPECT_THAT(log, Not(HasSubstr("new-pass")));

  SignIn("ann@example.com", "new-pass");
  EXPECT_EQ(Do("POST", "/auth", "", "email=ann@example.com&password=secret-1").status, 401);

  // The link works once.
  for (const std::string& again : {std::string("GET"), std::string("PUT")}) {
    SCOPED_TRACE(again);
    auto r = again == "GET" ? Do("GET", "/auth/reset/" + token)
                            : Do("PUT", "/auth/reset", "", "invite_nonce=" + token + "&password=x1&confirmation=x1");
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr(kBadToken));
  }
}

TEST_F(HomePages, BadAndExpiredTokens) {
  models::User ann = AddUser("ann@example.com", "secret-1");
  std::string token = RequestReset("ann@example.com");
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string method, target, form;
  } cases[] = {
      {"GET", "/auth/reset/" + std::string(64, '0'), ""},
      {"GET", "/auth/reset/%27%20OR%20%271%27=%271", ""},
      {"PUT", "/auth/reset", "invite_nonce=&password=abc&confirmation=abc"},
      {"PUT", "/auth/reset", "password=abc&confirmation=abc"},
      {"PUT", "/auth/reset", "invite_nonce=nope&password=abc&confirmation=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.form);
    auto r = Do(c.method, c.target, "", c.form);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr(kBadToken));
  }

  // A link older than the token lifetime (72 hours) is refused and changes
  // nothing.
  Age(ann, std::chrono::hours(71));
  EXPECT_EQ(Do("GET", "/auth/reset/" + token).status, 200);
  Age(ann, std::chrono::hours(73));
  EXPECT_EQ(Do("GET", "/auth/reset/" + token).status, 400);
  // A change of the user since (a rename) does not extend the link.
  models::User renamed = Reload(ann);
  renamed.FirstName = "Annie";
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Update(tx, renamed); }));
  EXPECT_EQ(Do("GET", "/auth/reset/" + token).status, 400);
  auto late = Do("PUT", "/auth/reset", "", "invite_nonce=" + token + "&password=abc-1&confirmation=abc-1");
  EXPECT_EQ(late.status, 400);
  EXPECT_THAT(late.body, HasSubstr(kBadToken));
  EXPECT_EQ(Reload(ann).Hash, ann.Hash);
}

TEST_F(HomePages, ResetSignsEveryOtherBrowserOut) {
  models::User ann = AddUser("ann@example.com", "secret-1");
  AddCluster("7");
  std::string laptop = SignIn("ann@example.com", "secret-1");
  std::string phone = SignIn("ann@example.com", "secret-1");
  ASSERT_EQ(Do("GET", "/", laptop).status, 302);

  std::string token = RequestReset("ann@example.com");
  auto done = Do("PUT", "/auth/reset", phone, "invite_nonce=" + token + "&password=new-pass&confirmation=new-pass");
  ASSERT_EQ(done.status, 302);
  // The browser that reset is signed in with the new password; the others
  // see the sign-in page again.
  EXPECT_EQ(Do("GET", "/", CookieOf(done)).header.Get("Location"), "/clusters/7/overview");
  auto old = Do("GET", "/", laptop);
  EXPECT_EQ(old.status, 200);
  EXPECT_THAT(old.body, HasSubstr("action=\"/auth\""));
  EXPECT_EQ(Do("GET", "/", phone).status, 200);
  // A new sign-in with the new password works everywhere again.
  EXPECT_EQ(Do("GET", "/", SignIn("ann@example.com", "new-pass")).status, 302);
}

TEST_F(HomePages, FailedSignInsAreThrottledPerAccountAndPerClient) {
  AddUser("ann@example.com", "secret-1");
  AddUser("bob@example.com", "secret-2");
  // A success clears the account's count.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Do("POST", "/auth", "", "email=ann@example.com&password=wrong").status, 401);
    SignIn("ann@example.com", "secret-1");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("POST", "/auth", "", "email=ann@example.com&password=wrong").status, 401);
  // The sixth attempt is refused before the password is looked at, even the
  // right one, and however the address is spelt.
  for (const char* email : {"ann@example.com", "ANN@example.com"}) {
    auto blocked = Do("POST", "/auth", "", std::string("email=") + email + "&password=secret-1");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_THAT(blocked.body, HasSubstr("Too many failed sign-in attempts. Please try again in "));
    const int retry = std::atoi(std::string(blocked.header.Get("Retry-After")).c_str());
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 900);  // what is left of the 15-minute window
    EXPECT_EQ(blocked.header.Get("Set-Cookie"), "");
  }
  // Another account from the same client still signs in ...
  SignIn("bob@example.com", "secret-2");
  // ... until the client has failed 20 times in all (13 so far: refused
  // attempts do not count).
  for (int i = 0; i < 7; ++i) {
    auto r = Do("POST", "/auth", "", "email=guess" + std::to_string(i) + "@example.com&password=x");
    EXPECT_EQ(r.status, 401) << i;
  }
  auto client_blocked = Do("POST", "/auth", "", "email=bob@example.com&password=secret-2");
  EXPECT_EQ(client_blocked.status, 429);
  auto as_json = web::testing::Do(server->port(), "POST", "/auth", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(as_json.status, 429);
  EXPECT_THAT(as_json.body, HasSubstr(R"({"error":"Too many failed sign-in attempts.)"));
  // No proxy is trusted by default, loopback included: a client cannot name
  // another address to be counted under.
  for (const Headers& h : {Headers{{"X-Real-IP", "10.1.2.3"}}, Headers{{"X-Forwarded-For", "10.1.2.4"}}}) {
    Headers with = h;
    with.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto forged = web::testing::Do(server->port(), "POST", "/auth", with, "email=bob@example.com&password=secret-2");
    EXPECT_EQ(forged.status, 429);
  }
}

// The sign-in limits with small settings, behind a proxy the settings trust
// (this host), so that requests can come from several client addresses.
class SignInLimitsPages : public HomePages {
 protected:
  void SetUp() override {
    saved_sign_in = config::Config.SignIn;
    saved_proxies = config::Config.TrustedProxies;
    config::Config.SignIn.FailuresPerAccount = 3;
    config::Config.SignIn.FailuresPerAddress = 100;
    config::Config.SignIn.FailuresPerAccountOverall = failures_overall;
    config::Config.TrustedProxies = {"127.0.0.1"};
    HomePages::SetUp();
  }
  void TearDown() override {
    HomePages::TearDown();
    config::Config.SignIn = saved_sign_in;
    config::Config.TrustedProxies = saved_proxies;
    reverb::SetProxyTrust({});
    bcrypt::ConfigurePool(0, bcrypt::kDefaultQueue);
  }
  // A sign-in from `client`, as the trusted proxy names it, with `cookie`.
  web::testing::Reply From(const std::string& client, const std::string& form, const std::string& cookie = "") {
    Headers h = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", client}};
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return web::testing::Do(server->port(), "POST", "/auth", h, form);
  }
  // The sign-in marker cookie ("name=value") an answer sets; empty when none.
  static std::string MarkerCookie(const web::testing::Reply& r) {
    for (std::string_view set : r.header.Values("Set-Cookie")) {
      if (set.starts_with(std::string(ctx::kSignInMarkerCookie) + "=")) return std::string(set.substr(0, set.find(';')));
    }
    return {};
  }
  config::SignInConfig saved_sign_in;
  std::vector<std::string> saved_proxies;
  int failures_overall = 1000;  // per account over all addresses
};

// The same with a small account-wide limit.
class AccountWideLimitPages : public SignInLimitsPages {
 protected:
  AccountWideLimitPages() { failures_overall = 4; }
};

// Failures count against the address as it is stored (its ASCII letters
// lower-cased), so spelling it in other letter case gives no more guesses.
TEST_F(SignInLimitsPages, SpellingsOfOneAddressShareItsCount) {
  AddUser("ann@example.com", "right-secret");
  for (const char* spelt : {"ANN%40example.com", "Ann%40Example.com", "ann%40EXAMPLE.COM"}) {
    EXPECT_EQ(From("203.0.113.66", std::string("email=") + spelt + "&password=x").status, 401) << spelt;
  }
  for (const char* spelt : {"aNn%40example.com", "ann%40example.com"}) {
    auto blocked = From("203.0.113.66", std::string("email=") + spelt + "&password=right-secret");
    EXPECT_EQ(blocked.status, 429) << spelt;
    EXPECT_THAT(blocked.body, HasSubstr("Too many failed sign-in attempts"));
  }
  auto as_json = web::testing::Do(server->port(), "POST", "/auth",
                                  {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.66"}},
                                  R"({"email":"ANN@EXAMPLE.COM","password":"right-secret"})");
  EXPECT_EQ(as_json.status, 429) << as_json.body;
  // The owner, elsewhere, signs in with any spelling.
  EXPECT_EQ(From("198.51.100.7", "email=Ann%40Example.com&password=right-secret").status, 302);
}

TEST_F(SignInLimitsPages, AnAccountUnderAttackIsSlowedAtTheAttackersAddressOnly) {
  AddUser("admin@example.com", "right-secret");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(From("203.0.113.66", "email=admin@example.com&password=x").status, 401);
  auto blocked = From("203.0.113.66", "email=admin@example.com&password=right-secret");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_THAT(blocked.body, HasSubstr("Too many failed sign-in attempts"));
  // The administrator, elsewhere, still signs in.
  EXPECT_EQ(From("198.51.100.7", "email=admin@example.com&password=right-secret").status, 302);
  // The sign-in elsewhere does not lift the attacker's block.
  EXPECT_EQ(From("198.51.100.7", "email=admin@example.com&password=x").status, 401);
  EXPECT_EQ(From("203.0.113.66", "email=admin@example.com&password=right-secret").status, 429);
}

// Many addresses together get no more guesses at one account than the
// account-wide limit; the owner's browser, which signed in before and holds
// the account's marker, is held only to the per-address limits meanwhile,
// from any address. A marker of another account, or a made-up one, does not
// count.
TEST_F(AccountWideLimitPages, HoldsAcrossAddressesButNotForTheOwnersBrowser) {
  AddUser("admin@example.com", "right-secret");
  AddUser("bob@example.com", "bobs-secret");
  auto signed_in = From("198.51.100.7", "email=admin@example.com&password=right-secret");
  ASSERT_EQ(signed_in.status, 302);
  const std::string marker = MarkerCookie(signed_in);
  ASSERT_FALSE(marker.empty()) << signed_in.raw;
  EXPECT_THAT(std::string(signed_in.raw), HasSubstr("Path=/auth"));
  const std::string bobs_marker = MarkerCookie(From("198.51.100.8", "email=bob@example.com&password=bobs-secret"));
  ASSERT_FALSE(bobs_marker.empty());

  // Four addresses, one guess each: every per-address count stays below 3.
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(From("203.0.113." + std::to_string(i), "email=admin@example.com&password=guess").status, 401) << i;
  // A fifth address is refused before the password is looked at, and so is
  // a new browser of the owner's, and browsers with a marker not of this
  // account.
  for (const std::string& cookie : {std::string(), bobs_marker, std::string(ctx::kSignInMarkerCookie) + "=made-up",
                                    std::string(ctx::kSignInMarkerCookie) + "=" + marker.substr(marker.find('=') + 2)}) {
    auto refused = From("203.0.113.5", "email=admin@example.com&password=right-secret", cookie);
    EXPECT_EQ(refused.status, 429) << cookie;
    EXPECT_THAT(refused.body, HasSubstr("Too many failed sign-in attempts"));
  }
  EXPECT_EQ(From("192.0.2.1", "email=ADMIN@example.com&password=right-secret").status, 429);
  // The owner's browser signs in, from its own address and from another.
  EXPECT_EQ(From("198.51.100.7", "email=admin@example.com&password=right-secret", marker).status, 302);
  EXPECT_EQ(From("192.0.2.9", "email=admin@example.com&password=right-secret", marker).status, 302);
  // It is still held to the per-address limit: three wrong passwords there,
  // then its fourth attempt is refused.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(From("192.0.2.9", "email=admin@example.com&password=oops", marker).status, 401) << i;
  EXPECT_EQ(From("192.0.2.9", "email=admin@example.com&password=right-secret", marker).status, 429);
  // A browser holding two accounts' markers keeps both.
  auto both = From("198.51.100.7", "email=bob@example.com&password=bobs-secret", marker);
  ASSERT_EQ(both.status, 302);
  EXPECT_EQ(From("198.51.100.20", "email=admin@example.com&password=right-secret", MarkerCookie(both)).status, 302);
  // Other accounts are not slowed down by the attack on this one.
  EXPECT_EQ(From("203.0.113.5", "email=bob@example.com&password=bobs-secret").status, 302);
}

// Every way of signing in marks the browser as the account's own, as the
// sign-in form does: once failed sign-ins from many addresses have filled
// the account-wide limit, each owner's browser still signs in, while a
// browser without the account's marker is refused.
TEST_F(AccountWideLimitPages, EveryWayOfSigningInMarksTheBrowser) {
  const Headers json = {{"Content-Type", "application/json"}};
  auto setup = Send("POST", "/api/v1/setup/admin", json,
                    R"({"first_name":"Ada","last_name":"Min","email":"ada@example.com","password":"ada-secret",)"
                    R"("confirmation":"ada-secret"})");
  ASSERT_EQ(setup.status, 201) << setup.body;

  models::User bo;
  bo.FirstName = "Bo";
  bo.LastName = "Ng";
  bo.Email = "bo@example.com";
  bo.Password = "untold-1";
  bo.InviteNonce = std::string(64, 'b');
  StoreUser(bo);
  auto activated = Send("POST", "/users/activate",
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", "198.51.100.2"}},
                   "invite_nonce=" + bo.InviteNonce + "&password=bos-secret&password_confirmation=bos-secret");
  ASSERT_EQ(activated.status, 302) << activated.body;

  const models::User cy = AddUser("cy@example.com", "cys-old-1");
  ASSERT_EQ(Do("POST", "/auth/reset", "", "email=cy@example.com").status, 200);
  const std::string nonce = Reload(cy).InviteNonce;
  ASSERT_EQ(nonce.size(), 64u);
  auto reset = Do("PUT", "/auth/reset", "", "invite_nonce=" + nonce + "&password=cys-secret&confirmation=cys-secret");
  ASSERT_EQ(reset.status, 302) << reset.body;

  AddUser("di@example.com", "dis-secret");
  auto form = From("198.51.100.4", "email=di@example.com&password=dis-secret");
  ASSERT_EQ(form.status, 302);

  struct Way {
    const char* name;
    web::testing::Reply reply;
    std::string email, password;
  };
  const Way ways[] = {{"first-run setup", setup, "ada@example.com", "ada-secret"},
                      {"activation", activated, "bo@example.com", "bos-secret"},
                      {"password reset", reset, "cy@example.com", "cys-secret"},
                      {"sign-in form", form, "di@example.com", "dis-secret"}};
  int attacker = 0;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    const std::string marker = MarkerCookie(w.reply);
    ASSERT_FALSE(marker.empty()) << w.reply.raw;
    for (int i = 0; i < failures_overall; ++i)
      EXPECT_EQ(From("203.0.113." + std::to_string(++attacker), "email=" + w.email + "&password=guess").status, 401);
    const std::string right = "email=" + w.email + "&password=" + w.password;
    EXPECT_EQ(From("192.0.2.1", right).status, 429);
    EXPECT_EQ(From("192.0.2.1", right, marker).status, 302);
  }
}

// A sign-in whose form holds text that no field may hold (a NUL byte, bytes
// that are not UTF-8) fails as any failed sign-in does: 401 with the form
// and its message, the text neither looked up nor shown. It names no
// account, so the owner of the address it resembles is not slowed down.
TEST_F(SignInLimitsPages, TextNoFieldMayHoldIsAFailedSignIn) {
  AddUser("ann@example.com", "secret-1");
  for (const char* form : {"email=ann@example.com%00x&password=wrong", "email=ann@example.com&password=secret-1%00",
                           "email=ann%FF@example.com&password=secret-1"}) {
    SCOPED_TRACE(form);
    auto r = From("203.0.113.66", form);
    EXPECT_EQ(r.status, 401);
    EXPECT_THAT(r.body, HasSubstr("There was a problem with your email"));
    EXPECT_THAT(r.body, HasSubstr("name=\"email\""));
    EXPECT_THAT(r.body, Not(HasSubstr("ann@example.com")));
  }
  EXPECT_EQ(From("203.0.113.66", "email=ann@example.com&password=secret-1").status, 302);
}

TEST_F(SignInLimitsPages, ConcurrentAttemptsAreCountedBeforeThePasswordIsChecked) {
  AddUser("ann@example.com", "secret-1");
  // Every password check waits until the test has seen each attempt either
  // reach a check or be refused: a count kept after the check would let all
  // of them through.
  std::atomic<int> checks{0}, refused{0}, failed{0};
  base::testing::Gate gate;
  auto saved = CheckSignInPassword;
  CheckSignInPassword = [&](const models::User& u) {
    ++checks;
    gate.Wait();
    return u.PasswordMatches();
  };
  constexpr int kBurst = 12;
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back([&] {
      int status = From("203.0.113.66", "email=ann@example.com&password=wrong").status;
      if (status == 429) ++refused;
      if (status == 401) ++failed;
    });
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return checks + refused == kBurst; }));
  gate.Open();
  for (auto& t : burst) t.join();
  CheckSignInPassword = saved;
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(failed.load(), 3);
  EXPECT_EQ(refused.load(), kBurst - 3);
}

TEST_F(SignInLimitsPages, AFullHashingPoolAnswers429AndOtherPagesGoOn) {
  AddUser("ann@example.com", "secret-1");
  AddCluster("7");
  const std::string cookie = SignIn("ann@example.com", "secret-1");
  bcrypt::ConfigurePool(1, 0);
  base::testing::Gate gate;
  std::shared_ptr<bcrypt::Pool> pool = bcrypt::SharedPool();
  std::vector<std::thread> holder = bcrypt::testing::Occupy(*pool, 1, gate);

  // More sign-ins than the limit: each is refused at once, none counts as a
  // failure, and an unknown address gets the same answer.
  for (int i = 0; i < 5; ++i) {
    for (const char* email : {"ann@example.com", "nobody@example.com"}) {
      auto busy = From("203.0.113.66", std::string("email=") + email + "&password=secret-1");
      EXPECT_EQ(busy.status, 429);
      EXPECT_THAT(busy.body, HasSubstr("The server is busy checking other passwords"));
      EXPECT_THAT(busy.body, HasSubstr(std::string("value=\"") + email + "\""));
      EXPECT_EQ(busy.header.Get("Retry-After"), "1");
      EXPECT_EQ(busy.header.Get("Set-Cookie"), "");
    }
  }
  // A page that hashes nothing is answered while every hashing worker is held.
  EXPECT_EQ(Do("GET", "/", cookie).header.Get("Location"), "/clusters/7/overview");
  gate.Open();
  for (auto& t : holder) t.join();
  EXPECT_EQ(From("203.0.113.66", "email=ann@example.com&password=secret-1").status, 302);
}

// While the hashing pool is full, a sign-in or a password reset from a
// browser that signed in to the account before waits ahead of the others and
// goes through; one without the account's marker is turned away (429), and
// so is a marked one once the ahead queue is full too.
TEST_F(SignInLimitsPages, TheOwnersBrowserIsHashedAheadOfAFullPool) {
  AddUser("ann@example.com", "secret-1");
  const models::User cy = AddUser("cy@example.com", "cys-old-1");
  const std::string ann_marker = MarkerCookie(From("198.51.100.7", "email=ann@example.com&password=secret-1"));
  const std::string cy_marker = MarkerCookie(From("198.51.100.8", "email=cy@example.com&password=cys-old-1"));
  ASSERT_FALSE(ann_marker.empty());
  ASSERT_FALSE(cy_marker.empty());
  const std::string nonce = RequestReset("cy@example.com");
  ASSERT_EQ(nonce.size(), 64u);
  const std::string reset = "invite_nonce=" + nonce + "&password=cys-new-1&confirmation=cys-new-1";

  bcrypt::ConfigurePool(1, 0, 1);
  std::shared_ptr<bcrypt::Pool> pool = bcrypt::SharedPool();
  // Holds the pool's one worker until the gate opens; the queue has no room.
  auto hold = [&](base::testing::Gate& gate) { return std::move(bcrypt::testing::Occupy(*pool, 1, gate).front()); };

  base::testing::Gate first;
  std::thread holder = hold(first);
  EXPECT_EQ(From("203.0.113.66", "email=ann@example.com&password=secret-1").status, 429);
  EXPECT_EQ(From("203.0.113.66", "email=ann@example.com&password=secret-1", cy_marker).status, 429)
      << "another account's marker does not count";
  web::testing::Reply owner;
  std::thread waiting([&] { owner = From("198.51.100.7", "email=ann@example.com&password=secret-1", ann_marker); });
  ASSERT_TRUE(base::testing::Eventually([&] { return pool->InFlight() == 2; }));
  EXPECT_EQ(From("198.51.100.7", "email=ann@example.com&password=secret-1", ann_marker).status, 429)
      << "with the ahead queue full, a marked sign-in is an ordinary one";
  first.Open();
  holder.join();
  waiting.join();
  EXPECT_EQ(owner.status, 302) << owner.body;

  base::testing::Gate second;
  holder = hold(second);
  EXPECT_EQ(Do("PUT", "/auth/reset", "", reset).status, 429);
  web::testing::Reply reset_answer;
  waiting = std::thread([&] { reset_answer = Do("PUT", "/auth/reset", cy_marker, reset); });
  ASSERT_TRUE(base::testing::Eventually([&] { return pool->InFlight() == 2; }));
  second.Open();
  holder.join();
  waiting.join();
  EXPECT_EQ(reset_answer.status, 302) << reset_answer.body;
  EXPECT_TRUE(Reload(cy).InviteNonce.empty());
}

TEST_F(HomePages, ResetRequestsAreLimitedPerAccount) {
  AddUser("ann@example.com", "secret-1");
  for (int i = 0; i < 3; ++i) RequestReset("ann@example.com");
  for (const char* email : {"ann@example.com", "Ann@Example.com "}) {
    auto r = Do("POST", "/auth/reset", "", std::string("email=") + email);
    EXPECT_EQ(r.status, 429);
    EXPECT_THAT(r.body, HasSubstr("Too many password reset requests. Please try again in"));
    EXPECT_THAT(r.body, HasSubstr("action=\"/auth/reset\""));
  }
  EXPECT_EQ(sender->Sent().size(), 3u);
  // An address without an account is limited the same way, so the answers
  // do not tell the two apart.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Do("POST", "/auth/reset", "", "email=nobody@example.com").status, 200);
  EXPECT_EQ(Do("POST", "/auth/reset", "", "email=nobody@example.com").status, 429);
}

TEST_F(HomePages, PasswordCheckRunsWithoutHoldingTheStore) {
  AddUser("ann@example.com", "secret-1");
  // While the password is checked, another transaction must be able to begin
  // (with SQLite one process-wide lock covers every transaction).
  std::atomic<int> checks{0};
  std::atomic<bool> store_free{true};
  std::vector<std::future<bool>> begins;  // outlive the requests, which may hold the lock
  auto saved = CheckSignInPassword;
  CheckSignInPassword = [&](const models::User& u) {
    ++checks;
    begins.push_back(std::async(std::launch::async, [] { return models::DB->Begin().has_value(); }));
    if (begins.back().wait_for(std::chrono::seconds(30)) != std::future_status::ready) store_free = false;
    return u.PasswordMatches();
  };
  EXPECT_EQ(Do("POST", "/auth", "", "email=ann@example.com&password=wrong").status, 401);
  SignIn("ann@example.com", "secret-1");
  CheckSignInPassword = saved;
  for (auto& b : begins) EXPECT_TRUE(b.get());
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(store_free);
}

TEST_F(HomePages, StoreFailuresAreLoggedButNotShown) {
  models::User ann = AddUser("ann@example.com", "secret-1");
  // Writes to users fail the way a read-only database file makes them fail.
  ASSERT_FALSE(store.db().Transaction([](models::Tx& tx) {
    return tx.Exec(
        "CREATE TRIGGER users_read_only BEFORE UPDATE ON users "
        "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
  }));
  auto reset = Do("POST", "/auth/reset", "", "email=ann@example.com");
  EXPECT_EQ(reset.status, 400);
  EXPECT_THAT(reset.body, HasSubstr("Failed to update account: Internal Server Error"));
  EXPECT_THAT(reset.body, Not(HasSubstr("readonly")));
  EXPECT_THAT(log, HasSubstr("attempt to write a readonly database"));

  ASSERT_FALSE(store.db().Transaction([](models::Tx& tx) { return tx.Exec("DROP TABLE users"); }));
  log.clear();
  ::testing::internal::CaptureStdout();
  auto json = web::testing::Do(server->port(), "GET", "/", {{"Content-Type", "application/json"}});
  auto html = web::testing::Do(server->port(), "GET", "/");
  log += ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(json.status, 500);
  EXPECT_EQ(json.body, R"({"error":"Internal Server Error"})");
  EXPECT_EQ(html.status, 500);
  EXPECT_THAT(html.body, Not(HasSubstr("no such table")));
  EXPECT_THAT(log, HasSubstr("no such table: users"));
}

// Refuses every message.
class FailingSender : public mail::Sender {
 public:
  base::Error DialAndSend(const std::vector<mail::Message>&) override { return base::Error::New("mail server down"); }
};

TEST_F(HomePages, ResetMailThatCannotBeSentIsReportedOnThePage) {
  models::User ann = AddUser("ann@example.com", "secret-1");
  mail::SetMailer(std::make_shared<FailingSender>());
  auto r = Do("POST", "/auth/reset", "", "email=ann@example.com");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Failed to dispatch email: the mail server did not take the message."));
  EXPECT_THAT(r.body, Not(HasSubstr("mail server down")));
  EXPECT_THAT(log, HasSubstr("mail server down"));
  EXPECT_THAT(r.body, HasSubstr("action=\"/auth/reset\""));
  // A refused request changes nothing: no new token replaces the old one.
  EXPECT_EQ(Reload(ann).InviteNonce, ann.InviteNonce);
}

TEST_F(HomePages, LogoutKeepsTheOtherSessionValues) {
  models::User ann = AddUser("ann@example.com", "secret-1");
  AddCluster("7");
  AddCluster("9");
  LinkTo(ann, "7");
  LinkTo(ann, "9");
  std::string cookie = SignIn("ann@example.com", "secret-1");
  auto home = Do("GET", "/", cookie);
  ASSERT_EQ(home.header.Get("Location"), "/clusters/7/overview");
  auto out = Do("POST", "/logout", CookieOf(home));
  ASSERT_EQ(out.status, 302);
  ASSERT_FALSE(store.db().Transaction(
      [](models::Tx& tx) { return tx.Exec("DELETE FROM products WHERE cluster_id = ?", {std::string("7")}); }));
  // Signing in again on the same session still finds cluster 7 chosen.
  auto again = Do("POST", "/auth", CookieOf(out), "email=ann@example.com&password=secret-1");
  ASSERT_EQ(again.status, 302);
  EXPECT_EQ(Do("GET", "/", CookieOf(again)).header.Get("Location"), "/clusters/7/overview");
}

// Signing out ends the session on the server: a copy of the cookie taken
// before is refused from then on, and a refused copy does not come back
// signed in from a cookie the server saves for it.
TEST_F(HomePages, LogoutEndsEveryCopyOfTheSession) {
  AddUser("ann@example.com", "secret-1");
  AddCluster("7");
  const std::string copy = SignIn("ann@example.com", "secret-1");
  const std::string other = SignIn("ann@example.com", "secret-1");  // another browser
  ASSERT_EQ(Do("GET", "/", copy).status, 302);
  auto out = Do("GET", "/logout", copy);
  ASSERT_EQ(out.status, 302);
  EXPECT_EQ(Count("ended_sessions"), 1);
  for (const std::string& cookie : {copy, CookieOf(out)}) {
    auto home = Do("GET", "/", cookie);
    EXPECT_EQ(home.status, 200) << "the sign-in page";
    EXPECT_EQ(Do("GET", "/api/int/v1/me", cookie).status, 401);
    // What the server saves for the refused copy names nobody either.
    if (!CookieOf(home).empty()) {
      EXPECT_EQ(Do("GET", "/api/int/v1/me", CookieOf(home)).status, 401);
    }
  }
  EXPECT_EQ(Do("GET", "/", other).status, 302) << "the other browser stays signed in";
  // Signing out twice records the session once.
  EXPECT_EQ(Do("POST", "/logout", copy).status, 302);
  EXPECT_EQ(Count("ended_sessions"), 1);
}

// Another site cannot sign a user out: any method of /logout is refused when
// the request says where it comes from and that is not this console.
TEST_F(HomePages, LogoutFromAnotherSiteIsRefused) {
  AddUser("ann@example.com", "secret-1");
  AddCluster("7");
  const std::string cookie = SignIn("ann@example.com", "secret-1");
  struct Case {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"fetch metadata", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"other origin", {{"Origin", "https://evil.example"}}, 403},
      {"other referer", {{"Referer", "https://evil.example/page"}}, 403},
      {"opaque origin", {{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(c.name + " " + method);
      Headers h = c.headers;
      h.emplace_back("Cookie", cookie);
      EXPECT_EQ(Send(method, "/logout", h).status, c.status);
    }
  }
  EXPECT_EQ(Count("ended_sessions"), 0);
  EXPECT_EQ(Do("GET", "/", cookie).status, 302) << "still signed in";
  // The console's own pages may sign out.
  auto own = Send("GET", "/logout", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"},
                                     {"Referer", "http://127.0.0.1/clusters/7/overview"}});
  EXPECT_EQ(own.status, 302);
  EXPECT_EQ(Count("ended_sessions"), 1);
}

TEST(RandomHex, LengthAndAlphabet) {
  for (std::size_t n : {0u, 1u, 20u, 64u}) {
    auto h = RandomHex(n);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->size(), n);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(*RandomHex(64), *RandomHex(64));
}

}  // namespace
}  // namespace actions
