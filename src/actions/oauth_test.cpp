// Cloud sign-in through the application router against a provider of our
// own on loopback HTTPS.
#include "actions/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "actions/app.h"
#include "actions/app_test_util.h"
#include "actions/auth_client_test_util.h"
#include "actions/ctx/sign_in_marker.h"
#include "config/load/load.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/store_test_util.h"
#include "models/user.h"
#include "oauth/fake_https_test_util.h"
#include "oauth/http_client.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using oauth::testing::FakeHTTPS;
using oauth::testing::FakeReply;
using oauth::testing::FakeRequest;

constexpr char kSecret[] = "client-secret-never-shown";
constexpr char kToken[] = "access+token/never=shown";

// A cluster's user and role client that records the users pushed to it.
class PushedUsers : public testing::UnexpectedAuthClient {
 public:
  base::Error AddUserWithHash(std::string_view user, std::string_view hash) override {
    std::lock_guard<std::mutex> l(mu);
    users.emplace_back(user);
    cv.notify_all();
    return {};
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return users.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> users;
};

void SetEnv(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

// The router over a migrated SQLite store, with the cloud provider pointed
// at our HTTPS fake (unless a test builds the router without it).
class CloudSignIn : public testing::AppOnLoopback {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider.ok());
    testing::AppOnLoopback::SetUp();
    models::SetOAuthPasswordSecret("server-side secret of the test");
    config::Config.URL = "http://console.test";
    oauth::SetCAFile(provider.ca_file());
    auth = std::make_shared<PushedUsers>();
    metamaster::M = std::make_shared<metamaster::Service>([](std::string_view) {});
    metamaster::M->Put(1, std::make_shared<metamaster::Client>(nullptr, auth, nullptr, nullptr));
    provider.On("/oauth/token", [](const FakeRequest& r) {
      if (r.form.Get("code") != "good-code") return FakeReply{400, "application/json", R"({"error":"invalid_grant"})"};
      return FakeReply{200, "application/json",
                       std::string(R"({"access_token":")") + kToken + R"(","token_type":"bearer","expires_in":3600})"};
    });
    provider.On("/api/v1/user", [](const FakeRequest& r) {
      if (r.query.Get("access_token") != kToken) return FakeReply{401, "application/json", R"({"message":"no"})"};
      return FakeReply{200, "application/json",
                       R"({"id":42,"login":"jdoe","name":"Jane Doe","email":"Jane@Example.com"})"};
    });
  }
  void Serve(const std::string& key = "console-key", const std::string& secret = kSecret) {
    SetEnv("KESTROCLOUD_KEY", key);
    SetEnv("KESTROCLOUD_SECRET", secret);
    SetEnv("KESTROCLOUD_OAUTH_DOMAIN", provider.host());
    testing::AppOnLoopback::Serve();
  }
  void TearDown() override {
    testing::AppOnLoopback::TearDown();
    for (const char* v : {"KESTROCLOUD_KEY", "KESTROCLOUD_SECRET", "KESTROCLOUD_OAUTH_DOMAIN"}) unsetenv(v);
    oauth::SetCAFile("");
  }

  web::testing::Reply Get(const std::string& target, const std::string& cookie = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = web::testing::Do(server->port(), "GET", target, h);
    log += ::testing::internal::GetCapturedStdout();
    log += ::testing::internal::GetCapturedStderr();
    return r;
  }
  // The "name=value" of a Set-Cookie field of the reply.
  static std::string CookieOf(const web::testing::Reply& r, const std::string& name) {
    for (const auto& v : r.header.Values("Set-Cookie"))
      if (v.starts_with(name + "=")) return std::string(v.substr(0, v.find(';')));
    return {};
  }
  // Begins a sign-in: the state and the state cookie.
  std::pair<std::string, std::string> Begin() {
    auto r = Get("/auth/kestrocloud");
    EXPECT_EQ(r.status, 307);
    std::smatch m;
    const std::string loc(r.header.Get("Location"));
    EXPECT_TRUE(std::regex_search(loc, m, std::regex("[?&]state=([^&]+)"))) << loc;
    return {m.size() > 1 ? m[1].str() : "", CookieOf(r, "_gothic_session")};
  }
  std::int64_t Users() { return Count("users"); }

  FakeHTTPS provider;
  std::shared_ptr<PushedUsers> auth;
};

TEST_F(CloudSignIn, WithoutBothProviderSettingsThereIsNoProvider) {
  Serve("console-key", "");
  auto r = Get("/auth/kestrocloud");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "no provider for given name\n");
  // The fixed routes keep winning over the provider parameter.
  EXPECT_EQ(Get("/auth/reset").status, 200);
  // The sign-in page (here with the reason the sign-in failed) does not
  // offer what is not there.
  auto page = Get("/auth/kestrocloud/callback?code=good-code");
  EXPECT_EQ(page.status, 400);
  EXPECT_THAT(page.body, HasSubstr("<h1>Sign in</h1>"));
  EXPECT_THAT(page.body, Not(HasSubstr("href=\"/auth/kestrocloud\"")));
}

TEST_F(CloudSignIn, TheSignInPageOffersCloudSignInWhenItsProviderIsConfigured) {
  Serve();
  auto page = Get("/auth/kestrocloud/callback?code=good-code");
  EXPECT_EQ(page.status, 400);
  EXPECT_THAT(page.body, HasSubstr("<h1>Sign in</h1>"));
  EXPECT_THAT(page.body, HasSubstr("href=\"/auth/kestrocloud\""));
}

TEST_F(CloudSignIn, BeginSendsTheBrowserToTheAuthorizeAddressWithAStateCookie) {
  Serve();
  auto r = Get("/auth/kestrocloud");
  ASSERT_EQ(r.status, 307);
  EXPECT_THAT(std::string(r.header.Get("Location")),
              ::testing::MatchesRegex("https://" + provider.host() +
                                      "/oauth/authorize\\?client_id=console-key&redirect_uri=http%3A%2F%2Fconsole.test"
                                      "%2Fauth%2Fkestrocloud%2Fcallback&response_type=code&state=[A-Za-z0-9_-]{32}"));
  std::string cookie;
  for (const auto& v : r.header.Values("Set-Cookie"))
    if (v.starts_with("_gothic_session=")) cookie = std::string(v);
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Lax"));
  EXPECT_THAT(cookie, HasSubstr("Max-Age=600"));
  // Every sign-in gets its own state.
  EXPECT_NE(Begin().first, Begin().first);
}

TEST_F(CloudSignIn, ACompleteSignInCreatesTheUserPushesItAndSignsIn) {
  Serve();
  auto [state, cookie] = Begin();
  auto r = Get("/auth/kestrocloud/callback?code=good-code&state=" + state, cookie);
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.header.Get("Location"), "/");
  const std::string session = CookieOf(r, "_reverb_session");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(CookieOf(r, "_gothic_session"), "_gothic_session=");  // used up
  EXPECT_EQ(Users(), 1);
  ASSERT_TRUE(auth->WaitFor(1));
  EXPECT_EQ(auth->users[0], "jane@example.com");
  // Signed in: the start page sends the user on.
  EXPECT_EQ(Get("/", session).header.Get("Location"), "/clusters/not_registered");

  // The same cloud account again signs in without a new user.
  auto again_state = Begin();
  auto again = Get("/auth/kestrocloud/callback?code=good-code&state=" + again_state.first, again_state.second);
  EXPECT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(Users(), 1);
  // The derived password is not the identity itself: a form sign-in with it fails.
  auto form = web::testing::Do(server->port(), "POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                               "email=jane%40example.com&password=kestrocloud-42");
  EXPECT_EQ(form.status, 401);

  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr("never=shown")));
  EXPECT_THAT(log, Not(HasSubstr("never%3Dshown")));
}

// A cloud sign-in marks the browser as the account's own: once failed
// sign-ins from elsewhere have filled the account-wide limit, a form sign-in
// from that browser still reaches the password check, while others are
// refused before it.
TEST_F(CloudSignIn, ASignInMarksTheBrowserAsTheAccountsOwn) {
  const config::SignInConfig saved = config::Config.SignIn;
  config::Config.SignIn.FailuresPerAccountOverall = 1;
  Serve();
  config::Config.SignIn = saved;
  auto [state, cookie] = Begin();
  auto r = Get("/auth/kestrocloud/callback?code=good-code&state=" + state, cookie);
  ASSERT_EQ(r.status, 302) << r.body;
  const std::string marker = CookieOf(r, std::string(ctx::kSignInMarkerCookie));
  ASSERT_FALSE(marker.empty()) << "no sign-in marker";

  auto form = [&](const std::string& with) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!with.empty()) h.emplace_back("Cookie", with);
    return web::testing::Do(server->port(), "POST", "/auth", h, "email=jane%40example.com&password=a-guess-1")
        .status;
  };
  EXPECT_EQ(form(""), 401);
  EXPECT_EQ(form(""), 429);
  EXPECT_EQ(form(marker), 401);
}

// A cloud account new to the console whose address holds letters other
// than ASCII is refused as that address is wherever it enters (the
// console's mail cannot reach it), and nobody is made; an account stored
// with such an address before signs in as ever.
TEST_F(CloudSignIn, AnAddressOutsideASCIIIsRefusedForANewUserOnly) {
  provider.On("/api/v1/user", [](const FakeRequest&) {
    return FakeReply{200, "application/json",
                     R"({"id":42,"login":"jdoe","name":"Jane Doe","email":"J\u00e1ne@Example.com"})"};
  });
  Serve();
  auto [state, cookie] = Begin();
  auto refused = Get("/auth/kestrocloud/callback?code=good-code&state=" + state, cookie);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("Email must be written with ASCII characters only"));
  EXPECT_EQ(Users(), 0);

  models::User before;
  ASSERT_FALSE(before.FillFromGoth({"j\xc3\xa1ne@example.com", "Jane Doe", "kestrocloud", "42"}));
  StoreUser(before);
  auto again = Begin();
  auto signed_in = Get("/auth/kestrocloud/callback?code=good-code&state=" + again.first, again.second);
  EXPECT_EQ(signed_in.status, 302) << signed_in.body;
  EXPECT_FALSE(CookieOf(signed_in, "_reverb_session").empty());
  EXPECT_EQ(Users(), 1);
}

TEST_F(CloudSignIn, ForgedOrMissingStateAndProviderFailuresSignNobodyIn) {
  Serve();
  auto [state, cookie] = Begin();
  struct Case {
    std::string name, target, cookie;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"forged state", "/auth/kestrocloud/callback?code=good-code&state=forged" + state.substr(6), cookie, 400,
       "state token mismatch"},
      {"no state", "/auth/kestrocloud/callback?code=good-code", cookie, 400, "state token mismatch"},
      {"no state cookie", "/auth/kestrocloud/callback?code=good-code&state=" + state, "", 400,
       "could not find a matching session for this request"},
      {"tampered cookie", "/auth/kestrocloud/callback?code=good-code&state=" + state, cookie + "x", 400,
       "could not find a matching session for this request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.target, c.cookie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr("Cloud sign-in failed: " + c.message));
    EXPECT_TRUE(CookieOf(r, "_reverb_session").empty());
  }
  EXPECT_TRUE(provider.seen("/oauth/token").empty());  // nothing reached the provider

  // The provider refusing the code, or failing the profile, is shown too.
  auto refused = Get("/auth/kestrocloud/callback?code=bad-code&state=" + state, cookie);
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(refused.body, HasSubstr("the token endpoint answered 400: invalid_grant"));
  provider.On("/api/v1/user", [](const FakeRequest&) { return FakeReply{503, "text/plain", "busy"}; });
  auto retry = Begin();
  auto down = Get("/auth/kestrocloud/callback?code=good-code&state=" + retry.first, retry.second);
  EXPECT_EQ(down.status, 502);
  EXPECT_THAT(down.body, HasSubstr("the user endpoint answered 503"));
  EXPECT_EQ(Users(), 0);
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr("never=shown")));
  EXPECT_THAT(log, Not(HasSubstr("never%3Dshown")));
}

}  // namespace
}  // namespace actions
