#include "providers/kestrocloud/kestrocloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "oauth/fake_https_test_util.h"
#include "oauth/http_client.h"

namespace providers::kestrocloud {
namespace {

using ::testing::HasSubstr;
using oauth::testing::FakeHTTPS;
using oauth::testing::FakeReply;
using oauth::testing::FakeRequest;

// Sets KESTROCLOUD_OAUTH_DOMAIN for one scope.
struct DomainScope {
  explicit DomainScope(const std::string& d) {
    if (d.empty()) {
      unsetenv("KESTROCLOUD_OAUTH_DOMAIN");
    } else {
      setenv("KESTROCLOUD_OAUTH_DOMAIN", d.c_str(), 1);
    }
  }
  ~DomainScope() { unsetenv("KESTROCLOUD_OAUTH_DOMAIN"); }
};

TEST(Kestrocloud, EndpointsFollowTheDomainAndSessionsKeepTheirAddress) {
  for (const std::string domain : {"sso.example.test:8443", ""}) {
    SCOPED_TRACE(domain);
    DomainScope scope(domain);
    const std::string d = domain.empty() ? std::string(DefaultDomain) : domain;
    auto p = New("key", "secret", "http://console.test/auth/kestrocloud/callback", {});
    EXPECT_EQ(p->Config.Endpoint.TokenURL, "https://" + d + "/oauth/token");
    EXPECT_EQ(p->Config.Endpoint.AuthURL, "https://" + d + "/oauth/authorize");
    EXPECT_EQ(p->UserAPIEndpoint, "https://" + d + "/api/v1/user");
    EXPECT_EQ(p->Config.ClientID, "key");
    EXPECT_EQ(p->Config.ClientSecret, "secret");
    EXPECT_EQ(p->Config.RedirectURL, "http://console.test/auth/kestrocloud/callback");
  }
  auto p = New("key", "secret", "http://console.test/cb", {});
  EXPECT_EQ(p->Name(), "kestrocloud");
  EXPECT_FALSE(p->RefreshTokenAvailable());
  EXPECT_EQ(p->RefreshToken("r").error(), ErrNoRefresh);
  EXPECT_EQ(ErrNoRefresh.Text(), "Refresh token is not provided by kestrocloud");

  auto sess = p->BeginAuth("xyz");
  ASSERT_TRUE(sess.has_value());
  auto url = (*sess)->GetAuthURL();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, p->Config.Endpoint.AuthURL + "?client_id=key&redirect_uri=http%3A%2F%2Fconsole.test%2Fcb"
                                               "&response_type=code&state=xyz");
  auto& s = static_cast<Session&>(**sess);
  s.AccessToken = "tok";
  EXPECT_EQ(s.Marshal(), R"({"AuthURL":")" + *url + R"(","AccessToken":"tok"})");
  EXPECT_EQ(s.String(), s.Marshal());
  auto back = p->UnmarshalSession(s.Marshal());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*(*back)->GetAuthURL(), *url);
  EXPECT_EQ(static_cast<Session&>(**back).AccessToken, "tok");

  EXPECT_FALSE(p->UnmarshalSession("{nope").has_value());
  Session empty;
  EXPECT_EQ(empty.GetAuthURL().error(), ErrNoAuthURL);
  EXPECT_EQ(ErrNoAuthURL.Text(), "an AuthURL has not be set");
}

TEST(Kestrocloud, ProfileFields) {
  oauth::User u;
  ASSERT_FALSE(userFromReader(
      R"({"id":42,"login":"jdoe","name":"Jane Doe","email":"jane@example.com","bio":"b","avatar_url":"a","location":"l","x":1})",
      u));
  EXPECT_EQ(u.UserID, "42");
  EXPECT_EQ(u.NickName, "jdoe");
  EXPECT_EQ(u.Name, "Jane Doe");
  EXPECT_EQ(u.Email, "jane@example.com");
  EXPECT_EQ(u.Description, "b");
  EXPECT_EQ(u.AvatarURL, "a");
  EXPECT_EQ(u.Location, "l");
  for (const char* bad : {R"({"id":"42"})", "[1]", "not json", R"({"id":4.5})"}) {
    oauth::User v;
    EXPECT_TRUE(userFromReader(bad, v)) << bad;
  }
}

class KestrocloudSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    oauth::SetCAFile(server.ca_file());
    DomainScope scope(server.host());
    provider = New("key", "secret", "http://console.test/cb", {});
  }
  void TearDown() override { oauth::SetCAFile(""); }
  void Token(const std::string& json) {
    server.On("/oauth/token", [json](const FakeRequest&) { return FakeReply{200, "application/json", json}; });
  }
  base::Result<std::string> Authorize(Session& s, const std::string& code) {
    web::Values params;
    if (!code.empty()) params.Add("code", code);
    return s.Authorize(*provider, params);
  }
  FakeHTTPS server;
  std::shared_ptr<Provider> provider;
};

TEST_F(KestrocloudSignIn, TheTokenReachesTheProfileEndpointEscaped) {
  Token(R"({"access_token":"a+b/c=","token_type":"bearer","expires_in":3600})");
  server.On("/api/v1/user", [](const FakeRequest&) {
    return FakeReply{200, "application/json", R"({"id":42,"login":"jdoe","name":"Jane Doe","email":"jane@example.com"})"};
  });
  Session s;
  auto token = Authorize(s, "c0de");
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(*token, "a+b/c=");
  EXPECT_EQ(s.AccessToken, "a+b/c=");
  auto user = provider->FetchUser(s);
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(user->Provider, "kestrocloud");
  EXPECT_EQ(user->AccessToken, "a+b/c=");
  EXPECT_EQ(user->UserID, "42");
  EXPECT_EQ(user->Email, "jane@example.com");
  EXPECT_EQ(user->RawData.at("login"), "\"jdoe\"");
  auto seen = server.seen("/api/v1/user");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw_query, "access_token=a%2Bb%2Fc%3D");
}

TEST_F(KestrocloudSignIn, TokensTheConsoleCannotUseAndFailedProfilesAreErrors) {
  struct Case {
    std::string name, token_json;
    std::string want;
  };
  const std::vector<Case> tokens = {
      {"expires within 10 s", R"({"access_token":"t","expires_in":5})", "Invalid token received from provider"},
      {"empty access token", R"({"access_token":"","expires_in":3600})", "no access token in the reply"},
  };
  for (const auto& c : tokens) {
    SCOPED_TRACE(c.name);
    Token(c.token_json);
    Session s;
    auto t = Authorize(s, "code");
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Text(), HasSubstr(c.want));
    EXPECT_TRUE(s.AccessToken.empty());
  }
  // Without a code the empty code is sent, and the refusal comes back.
  server.On("/oauth/token", [](const FakeRequest& r) {
    if (!r.form.Get("code").empty()) return FakeReply{200, "application/json", R"({"access_token":"t"})"};
    return FakeReply{400, "application/json", R"({"error":"invalid_request"})"};
  });
  Session none;
  auto refused = Authorize(none, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("invalid_request"));
  ASSERT_EQ(server.seen("/oauth/token").back().form.Get("code"), "");
  ASSERT_TRUE(server.seen("/oauth/token").back().form.Has("code"));

  Session s;
  s.AccessToken = "t";
  const std::vector<std::pair<FakeReply, std::string>> profiles = {
      {{500, "application/json", R"({"message":"down"})"}, "the user endpoint answered 500"},
      {{200, "application/json", "[]"}, "not a JSON object"},
      {{200, "application/json", R"({"id":"x"})"}, "\"id\" is not an integer"},
  };
  for (const auto& [reply, want] : profiles) {
    SCOPED_TRACE(want);
    server.On("/api/v1/user", [reply = reply](const FakeRequest&) { return reply; });
    auto u = provider->FetchUser(s);
    ASSERT_FALSE(u.has_value());
    EXPECT_THAT(u.error().Text(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace providers::kestrocloud
