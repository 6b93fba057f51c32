#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "oauth/config.h"
#include "oauth/fake_https_test_util.h"
#include "oauth/http_client.h"

namespace oauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeHTTPS;
using testing::FakeReply;
using testing::FakeRequest;

std::string Unbase64(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // padding
  return out;
}

Config ClientOf(const FakeHTTPS& server) {
  Config c;
  c.ClientID = "console key";
  c.ClientSecret = "s3cret:with&specials";
  c.RedirectURL = "http://console.test/auth/kestrocloud/callback";
  c.Endpoint.AuthURL = "https://" + server.host() + "/oauth/authorize";
  c.Endpoint.TokenURL = "https://" + server.host() + "/oauth/token";
  return c;
}

TEST(AuthCodeURL, CarriesTheStandardParametersAndScopeOnlyWhenConfigured) {
  Config c;
  c.ClientID = "key";
  c.RedirectURL = "http://console.test/cb?x=1";
  c.Endpoint.AuthURL = "https://cloud.test/oauth/authorize";
  EXPECT_EQ(c.AuthCodeURL("st/ate"),
            "https://cloud.test/oauth/authorize?client_id=key&redirect_uri=http%3A%2F%2Fconsole.test%2Fcb%3Fx%3D1"
            "&response_type=code&state=st%2Fate");
  c.Scopes = {"read", "email"};
  c.Endpoint.AuthURL = "https://cloud.test/oauth/authorize?tenant=a";
  EXPECT_EQ(c.AuthCodeURL("s"),
            "https://cloud.test/oauth/authorize?tenant=a&client_id=key&redirect_uri=http%3A%2F%2Fconsole.test%2Fcb%3Fx%3D1"
            "&response_type=code&scope=read%20email&state=s");
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    SetCAFile(server.ca_file());
  }
  void TearDown() override { SetCAFile(""); }
  FakeHTTPS server;
};

TEST_F(Exchange, PostsTheCodeWithBasicClientAuthentication) {
  server.On("/oauth/token", [](const FakeRequest&) {
    return FakeReply{200, "application/json",
                     R"({"access_token":"tok+/=","token_type":"bearer","refresh_token":"r","expires_in":3600})"};
  });
  const auto before = std::chrono::system_clock::now();
  auto t = ClientOf(server).Exchange("the code");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "tok+/=");
  EXPECT_EQ(t->TokenType, "bearer");
  EXPECT_EQ(t->RefreshToken, "r");
  ASSERT_TRUE(t->Expiry.has_value());
  EXPECT_GE(*t->Expiry, before + std::chrono::seconds(3600));

  auto seen = server.seen("/oauth/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].form.Get("grant_type"), "authorization_code");
  EXPECT_EQ(seen[0].form.Get("code"), "the code");
  EXPECT_EQ(seen[0].form.Get("redirect_uri"), "http://console.test/auth/kestrocloud/callback");
  EXPECT_FALSE(seen[0].form.Has("client_secret"));
  const std::string auth = seen[0].headers["authorization"];
  ASSERT_TRUE(auth.starts_with("Basic ")) << auth;
  EXPECT_EQ(Unbase64(auth.substr(6)), "console%20key:s3cret%3Awith%26specials");
}

TEST_F(Exchange, RefusalsAndBadRepliesAreErrorsThatNeverShowTheSecret) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"refused code", {400, "application/json", R"({"error":"invalid_grant","error_description":"bad code"})"},
       "the token endpoint answered 400: invalid_grant (bad code)"},
      {"bad client", {401, "text/html", "<h1>no</h1>"}, "the token endpoint answered 401"},
      {"no access token", {200, "application/json", R"({"token_type":"bearer"})"}, "no access token in the reply"},
      {"not JSON", {200, "application/json", "<html>"}, "no access token in the reply"},
      {"form reply", {200, "application/x-www-form-urlencoded", "error=access_denied"}, "access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("/oauth/token", [&](const FakeRequest&) { return c.reply; });
    auto t = ClientOf(server).Exchange("code");
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(t.error().Text(), Not(HasSubstr("s3cret")));
  }
  server.On("/oauth/token", [](const FakeRequest&) {
    return FakeReply{200, "application/x-www-form-urlencoded", "access_token=abc&expires_in=60"};
  });
  auto form = ClientOf(server).Exchange("code");
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(form->AccessToken, "abc");
}

TEST_F(Exchange, APeerOutsideTheTrustedAuthoritiesIsRefused) {
  server.On("/oauth/token", [](const FakeRequest&) { return FakeReply{200, "application/json", R"({"access_token":"t"})"}; });
  SetCAFile("");  // the system's roots do not know the test CA
  auto t = ClientOf(server).Exchange("code");
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Text(), HasSubstr("certificate"));
  EXPECT_TRUE(server.seen("/oauth/token").empty());
}

TEST(HTTPClient, ErrorsShowTheURLWithoutQueryOrUserInformation) {
  HTTPRequest req;
  req.url = "http://127.0.0.1:1/api/v1/user?access_token=secret-token";
  auto r = Send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("Get \"http://127.0.0.1:1/api/v1/user\""));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("secret-token")));
  req.url = "http://ann:pass-word@127.0.0.1:1/api/v1/user?access_token=secret-token#f";
  r = Send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("/api/v1/user\""));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("pass-word")));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("secret-token")));
  req.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_FALSE(Send(req).has_value());
}

}  // namespace
}  // namespace oauth
