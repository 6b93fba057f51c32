// Who a request can make itself out to be, through the built console on each
// store (SQLite, PostgreSQL, MariaDB): no token but a valid, unused link
// signs anyone in or sets a password (not the empty one that every user
// without a link holds, nor one that a store would cut at a NUL byte or that
// a collation would take for another); e-mail addresses compare exactly;
// text holding a NUL byte is refused with 400 and changes nothing; a password
// longer than bcrypt reads never signs in.
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"
#include "web/testing.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

using Store = StoreChoice;

constexpr char kForm[] = "application/x-www-form-urlencoded";
constexpr char kTakeover[] = "password=takeover1&confirmation=takeover1&password_confirmation=takeover1";

std::string SessionCookieOf(const web::testing::Reply& r) {
  for (std::string_view set : r.header.Values("Set-Cookie")) {
    if (set.starts_with("_reverb_session=")) return std::string(set.substr(0, set.find(';')));
  }
  return {};
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Waits until the clock has passed the second of `stamp` (an RFC 3339 time as
// the API writes updated_at, to the second), so that a write from now on
// shows in the row's updated_at.
bool ClockPassed(const std::string& stamp) {
  return Eventually([&] {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text) > stamp;
  });
}

class Identity : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    const Store& s = GetParam();
    Console::Options o;
    ASSERT_NO_FATAL_FAILURE(StartStore(s, server_, o));
    if (IsSkipped()) return;
    // The limits on failed sign-ins are not what these tests look at.
    o.extra_toml = "[sign-in]\nfailures-per-account = 1000\nfailures-per-address = 1000\n"
                   "failures-per-account-overall = 1000\n";
    console_ = std::make_unique<Console>(o);
    ASSERT_TRUE(console_->Start());
    auto made = Do("POST", "/api/v1/setup/admin", "", AdminBody("").dump(), "application/json");
    ASSERT_EQ(made.status, 201) << made.body;
    admin_ = SessionCookieOf(made);
    ASSERT_FALSE(admin_.empty()) << made.raw;
  }

  web::testing::Reply Do(const std::string& method, const std::string& target, const std::string& cookie = "",
                         const std::string& body = "", const std::string& content_type = "") {
    Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return web::testing::Do(console_->port(), method, target, h, body);
  }
  web::testing::Reply Form(const std::string& method, const std::string& target, const std::string& body) {
    return Do(method, target, "", body, kForm);
  }
  web::testing::Reply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return Do(method, target, admin_, body, body.empty() ? "" : "application/json");
  }
  // The status of a sign-in with this form.
  int SignIn(const std::string& form) { return Form("POST", "/auth", form).status; }
  json User(std::int64_t id) {
    auto r = Admin("GET", "/api/int/v1/users/" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Users() {
    auto r = Admin("GET", "/api/int/v1/users");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Creates a user through the API; the answer holds the invitation nonce.
  json Invite(const std::string& email, const std::string& password) {
    auto r = Admin("POST", "/api/int/v1/users",
                   json{{"first_name", "Bob"}, {"last_name", "Lee"}, {"email", email}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // No request with `token` for a link sets a password or signs anyone in.
  void ExpectNoLinkWith(const std::string& token) {
    SCOPED_TRACE("token \"" + token + "\"");
    auto page = Do("GET", "/users/activate/" + token);
    EXPECT_TRUE(page.status == 404 || page.status == 400) << page.status << page.body.substr(0, 300);
    EXPECT_EQ(SessionCookieOf(page), "");
    auto reset_page = Do("GET", "/auth/reset/" + token);
    EXPECT_EQ(reset_page.status, 400);
    EXPECT_EQ(reset_page.body.find("name=\"invite_nonce\""), std::string::npos) << "the new-password form";
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", "/users/activate"},
                                       {"PUT", "/auth/reset"}}) {
      auto r = Form(method, path, "invite_nonce=" + token + "&" + kTakeover);
      EXPECT_TRUE(r.status == 404 || r.status == 400) << method << " " << path << ": " << r.status;
      EXPECT_EQ(SessionCookieOf(r), "") << method << " " << path << " signed someone in";
    }
  }

  StoreServer server_;
  std::unique_ptr<Console> console_;
  std::string admin_;
};

// The first administrator holds no link: no token, whatever the store does
// with it, takes the account over. Nor does a real link in any other
// spelling; and a link used (by signing in with the password the
// administrator chose) is dead.
TEST_P(Identity, OnlyAValidUnusedLinkSetsAPassword) {
  for (const char* token : {"%00", "%00abc", "%20", "+", "%20%20", "%09", "A", "%00%00%00%00"})
    ASSERT_NO_FATAL_FAILURE(ExpectNoLinkWith(token));
  auto empty = Form("POST", "/users/activate", std::string("invite_nonce=&") + kTakeover);
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(Form("PUT", "/auth/reset", std::string("invite_nonce=&") + kTakeover).status, 400);
  EXPECT_EQ(SignIn("email=ada%40example.com&password=takeover1"), 401);
  EXPECT_EQ(SignIn(kSignIn), 302);

  // Bob's invitation, with a password the administrator chose.
  json bob = Invite("bob@example.com", "chosen-by-admin");
  const std::string nonce = bob.value("invite_nonce", "");
  ASSERT_EQ(nonce.size(), 64u) << bob.dump();
  for (const std::string& other : {Upper(nonce), nonce + "%20", "%20" + nonce, nonce + "%00", "%00" + nonce,
                                   nonce.substr(0, 63), nonce + "0"})
    ASSERT_NO_FATAL_FAILURE(ExpectNoLinkWith(other));
  auto link = Do("GET", "/users/activate/" + nonce);
  EXPECT_EQ(link.status, 200) << "the link works until it is used";
  // Bob signs in with the chosen password: the link is used up.
  EXPECT_EQ(SignIn("email=bob%40example.com&password=chosen-by-admin"), 302);
  ASSERT_NO_FATAL_FAILURE(ExpectNoLinkWith(nonce));
  EXPECT_EQ(SignIn("email=bob%40example.com&password=takeover1"), 401);
  EXPECT_EQ(SignIn("email=bob%40example.com&password=chosen-by-admin"), 302);

  // A password the administrator sets ends an invitation still out.
  json carl = Invite("carl@example.com", "chosen-for-carl");
  const std::string carl_nonce = carl.value("invite_nonce", "");
  ASSERT_EQ(Do("GET", "/users/activate/" + carl_nonce).status, 200);
  auto changed = Admin("PUT", "/api/int/v1/users/" + std::to_string(carl["id"].get<std::int64_t>()),
                       json{{"password", "changed-by-admin"}, {"confirmation", "changed-by-admin"}}.dump());
  EXPECT_EQ(changed.status, 200) << changed.body;
  ASSERT_NO_FATAL_FAILURE(ExpectNoLinkWith(carl_nonce));
}

// Sign-in and the reset request find an account by its address as typed or
// with its ASCII letters lower-cased, nothing else: added blanks find nobody.
TEST_P(Identity, EmailAddressesCompareExactly) {
  for (const char* email : {"ada%40example.com%20", "ADA%40example.com%20", "%20ada%40example.com"})
    EXPECT_EQ(SignIn(std::string("email=") + email + "&password=correct+horse+1"), 401) << email;
  for (const char* email : {"ADA%40example.com", "Ada%40Example.Com"})
    EXPECT_EQ(SignIn(std::string("email=") + email + "&password=correct+horse+1"), 302) << email;
  EXPECT_EQ(SignIn(kSignIn), 302);
  // Issuing a reset link writes the user's row (the API does not show the
  // link itself): another spelling writes nothing.
  const std::int64_t ada = Users()[0]["id"];
  const json before = User(ada);
  ASSERT_TRUE(ClockPassed(before["updated_at"]));
  for (const char* email : {"ADA%40example.com%20", "ada%40example.com%20"}) {
    auto sent = Form("POST", "/auth/reset", std::string("email=") + email);
    EXPECT_EQ(sent.status, 200) << sent.body.substr(0, 300);
  }
  EXPECT_EQ(User(ada)["updated_at"], before["updated_at"]) << "a reset link was issued to another spelling";
  // The address exactly as stored does get one.
  EXPECT_EQ(Form("POST", "/auth/reset", "email=ada%40example.com").status, 200);
  EXPECT_NE(User(ada)["updated_at"], before["updated_at"]);
}

// Text holding a NUL byte is refused with 400 wherever it comes from (form,
// query, path, JSON string or key) and changes nothing; at sign-in it is a
// failed sign-in (401 with the form) and a password reset for such an
// address is answered as for any unknown one. It never reaches the
// password hashing.
TEST_P(Identity, TextHoldingANulByteIsRefusedAndChangesNothing) {
  const json before = Users();
  ASSERT_EQ(before.size(), 1u);
  const std::int64_t ada = before[0]["id"];
  ASSERT_TRUE(ClockPassed(before[0]["updated_at"]));

  for (const char* form : {"email=ada%40example.com%00x&password=correct+horse+1",
                           "email=ada%40example.com&password=correct+horse+1%00x",
                           "email=ada%40example.com%00&password=correct+horse+1", "email%00=x&password=y"}) {
    auto r = Form("POST", "/auth", form);
    EXPECT_EQ(r.status, 401) << form << ": " << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("There was a problem with your email"), std::string::npos) << form;
    EXPECT_EQ(SessionCookieOf(r), "") << form;
  }
  EXPECT_EQ(Form("POST", "/auth/reset", "email=ada%40example.com%00x").status, 200);
  EXPECT_EQ(Do("GET", "/?x=%00").status, 400);

  const std::string bob = R"("last_name":"Lee","email":"bob@example.com","password":"bobs-pass-1")";
  for (const std::string& body : std::vector<std::string>{
           R"({"first_name":"B\u0000ob",)" + bob + "}",
        R"({"first_name":"Bob","last_name":"Lee","email":"bob@example.com\u0000x","password":"bobs-pass-1"})",
        R"({"first_name":"Bob","last_name":"Lee","email":"bob@example.com","password":"bobs-pass-1\u0000x"})",
        R"({"first_name\u0000":"Bob",)" + bob + "}",
        R"({"first_name":"Bob",)" + bob + R"(,"cluster_links":[{"cluster_user":"a\u0000b"}]})"}) {
    auto r = Admin("POST", "/api/int/v1/users", body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    EXPECT_NE(r.body.find("NUL"), std::string::npos) << r.body;
  }
  auto me = Admin("PUT", "/api/int/v1/me", R"({"first_name":"A\u0000da"})");
  EXPECT_EQ(me.status, 400) << me.body;
  auto my_password = Admin("PUT", "/api/int/v1/me",
                           R"({"password":"x\u0000","confirmation":"x\u0000","old_password":"correct horse 1"})");
  EXPECT_EQ(my_password.status, 400) << my_password.body;
  EXPECT_EQ(Admin("GET", "/api/int/v1/users/" + std::to_string(ada) + "%00").status, 400);

  json bob_user = Invite("bob@example.com", "bobs-pass-1");
  const std::string bob_id = std::to_string(bob_user["id"].get<std::int64_t>());
  EXPECT_EQ(Admin("DELETE", "/api/int/v1/users?ids=" + bob_id + "%00").status, 400);
  EXPECT_EQ(Admin("DELETE", "/api/int/v1/users/" + bob_id + "%00").status, 400);

  const json after = Users();
  ASSERT_EQ(after.size(), 2u) << after.dump();
  const json ada_after = User(ada);
  EXPECT_EQ(ada_after["first_name"], "Ada");
  EXPECT_EQ(ada_after["updated_at"], before[0]["updated_at"]);
  EXPECT_EQ(SignIn(kSignIn), 302);
  EXPECT_EQ(SignIn("email=bob%40example.com&password=bobs-pass-1"), 302);
}

// A password longer than the 72 bytes bcrypt reads never signs in, even when
// its first 72 bytes are the password.
TEST_P(Identity, APasswordLongerThanBcryptReadsNeverSignsIn) {
  const std::string longest(72, 'p');
  Invite("long@example.com", longest);
  EXPECT_EQ(SignIn("email=long%40example.com&password=" + longest + "q"), 401);
  EXPECT_EQ(SignIn("email=long%40example.com&password=" + longest), 302);
}

INSTANTIATE_TEST_SUITE_P(Stores, Identity, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
