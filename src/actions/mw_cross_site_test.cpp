#include "actions/mw_cross_site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "actions/app.h"
#include "actions/app_test_util.h"
#include "config/load/load.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/store_test_util.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions {
namespace {

using ::testing::HasSubstr;
using testing::Headers;

constexpr char kAdminBody[] =
    R"({"first_name":"Ada","last_name":"Root","email":"ada@example.com",)"
    R"("password":"first-secret","confirmation":"first-secret"})";

// The application router over a migrated SQLite store, on loopback, for a
// console configured at https://console.example.com.
class CrossSite : public testing::AppOnLoopback {
 protected:
  void SetUp() override {
    testing::AppOnLoopback::SetUp();
    config::Config.URL = "https://console.example.com/";
    Serve();
    config::Config.URL.clear();
  }

  web::testing::Reply Do(const std::string& method, const std::string& target, const Headers& h,
                         const std::string& body = "") {
    return Send(method, target, h, body);
  }

  std::int64_t Users() { return Count("users"); }
};

TEST_F(CrossSite, FirstRunCannotBeTakenFromAnotherSite) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"other origin, no content type", {{"Origin", "https://evil.example"}}, 403},
      {"other origin, JSON", {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, 403},
      {"opaque origin", {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
      {"same host, other port", {{"Origin", "http://127.0.0.1:8080"}, {"Content-Type", "application/json"}}, 403},
      {"fetch metadata says cross-site", {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}}, 403},
      {"text/plain", {{"Content-Type", "text/plain;charset=UTF-8"}}, 415},
      {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "/api/v1/setup/admin", c.headers, kAdminBody);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header.Get("Set-Cookie"), "");
  }
  EXPECT_EQ(Users(), 0);
  auto ok = Do("POST", "/api/v1/setup/admin",
               {{"Origin", "http://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"},
                {"Content-Type", "application/json; charset=utf-8"}},
               kAdminBody);
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(Users(), 1);
}

// A body without a Content-Type is read as JSON; once a user exists every
// setup request is refused with 401 before its body or type is looked at.
TEST_F(CrossSite, SetupReadsABareBodyAsJSONAndIsLockedBeforeAnythingElse) {
  // A path no route names stays unknown, whatever the body's type.
  EXPECT_EQ(Do("POST", "/api/v1/setup/nothing", {{"Content-Type", "text/plain"}}, "x").status, 404);
  auto bare = Do("POST", "/api/v1/setup/admin", {}, kAdminBody);
  EXPECT_EQ(bare.status, 201) << bare.body;
  EXPECT_THAT(std::string(bare.header.Get("Content-Type")), HasSubstr("application/json"));
  EXPECT_NE(bare.header.Get("Set-Cookie"), "");
  EXPECT_EQ(Users(), 1);
  const std::string locked = R"({"error":"This API has been locked down!"})";
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
  } cases[] = {
      {"no content type", {}, kAdminBody},
      {"no content type, unreadable body", {}, "{not json"},
      {"text/plain", {{"Content-Type", "text/plain"}}, kAdminBody},
      {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, "email=x"},
      {"JSON", {{"Content-Type", "application/json"}}, kAdminBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "/api/v1/setup/admin", c.headers, c.body);
    EXPECT_EQ(r.status, 401) << r.body;
    // A request without a type is a JSON one and gets the JSON answer.
    if (c.headers.empty() || c.name == "JSON") {
      EXPECT_EQ(r.body, locked);
    }
  }
  EXPECT_EQ(Users(), 1);
}

// A name of another site that resolves to this server (DNS rebinding) sends
// its own name as Host and Origin alike: only the configured URL and the
// loopback names count as this server.
TEST_F(CrossSite, OriginIsComparedWithTheConfiguredURLNotTheHost) {
  auto post = [&](const std::string& host, const std::string& origin) {
    std::string req = "POST /api/v1/setup/admin HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(std::string_view(kAdminBody).size()) + "\r\nConnection: close\r\n\r\n" +
                      kAdminBody;
    return web::testing::Parse(web::testing::Exchange(server->port(), req));
  };
  struct Case {
    std::string host, origin;
    int status;
  } refused[] = {
      {"evil.example:8888", "http://evil.example:8888", 403},
      {"evil.example", "http://evil.example", 403},
      {"10.1.2.3:8888", "http://10.1.2.3:8888", 403},
      {"localhost:8888", "http://localhost:9999", 403},
      {"console.example.com", "http://console.example.com", 403},  // the configured URL is https
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(post(c.host, c.origin).status, c.status);
  }
  EXPECT_EQ(Users(), 0);
  for (const std::string loopback : {"localhost:8888", "[::1]:8888"}) {
    SCOPED_TRACE(loopback);
    // Accepted by the guard: the first run answers (201 once, then locked).
    EXPECT_NE(post(loopback, "http://" + loopback).status, 403);
  }
  EXPECT_EQ(Users(), 1);
  EXPECT_EQ(post("evil.example", "https://console.example.com").status, 401) << "the configured URL passes";
}

TEST_F(CrossSite, PagesCarrySecurityHeaders) {
  for (const char* path : {"/", "/auth/reset", "/auth/reset/abc", "/users/activate/abc", "/no-such-page"}) {
    SCOPED_TRACE(path);
    auto r = Do("GET", path, {});
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header.Get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "same-origin");
    const bool token_page = std::string_view(path).starts_with("/auth") || std::string_view(path).starts_with("/users");
    EXPECT_EQ(r.header.Get("Cache-Control"), token_page ? "no-store" : "");
  }
}

// What a signed-in user is shown, pages and JSON alike, is not kept by the
// browser: after sign-out, Back cannot show it again.
TEST_F(CrossSite, SignedInAnswersAreNotKept) {
  models::User u;
  u.FirstName = "Ann";
  u.LastName = "Lee";
  u.Email = "ann@example.com";
  u.Password = "s3cret-pass";
  StoreUser(u);
  auto in = Do("POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "email=ann@example.com&password=s3cret-pass");
  ASSERT_EQ(in.status, 302) << in.body;
  const Headers session = {{"Cookie", CookieOf(in)}};
  for (const char* path : {"/", "/account/settings", "/api/int/v1/me", "/no-such-page"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Do("GET", path, session).header.Get("Cache-Control"), "no-store");
  }
  auto out = Do("GET", "/logout", session);
  EXPECT_EQ(Do("GET", "/", {{"Cookie", CookieOf(out)}}).header.Get("Cache-Control"), "");
}

TEST_F(CrossSite, BrowserFormsRefuseOtherSitesOnly) {
  const std::string form = "email=ann@example.com&password=x";
  const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto with = [&](Headers extra) {
    Headers h = kForm;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // The store has no user: a sign-in that gets past the guard answers 401.
  EXPECT_EQ(Do("POST", "/auth", with({{"Origin", "https://evil.example"}}), form).status, 403);
  EXPECT_EQ(Do("POST", "/logout", with({{"Sec-Fetch-Site", "cross-site"}})).status, 403);
  EXPECT_EQ(Do("PUT", "/auth/reset", with({{"Origin", "https://evil.example"}}), "invite_nonce=x").status, 403);
  EXPECT_EQ(Do("POST", "/auth", with({{"Origin", "https://console.example.com"}}), form).status, 401);
  EXPECT_EQ(Do("POST", "/auth", with({{"Origin", "HTTPS://console.example.com:443"}}), form).status, 401);
  EXPECT_EQ(Do("POST", "/auth", with({{"Sec-Fetch-Site", "same-origin"}}), form).status, 401);
  EXPECT_EQ(Do("POST", "/auth", kForm, form).status, 401);  // a client that sends neither header
  // Reading is not refused: links from other sites keep working.
  auto get = Do("GET", "/", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(get.status, 302);
  // JSON callers get the refusal as JSON.
  auto json = Do("DELETE", "/api/v1/anything", {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(json.status, 403);
  EXPECT_EQ(json.body, R"({"error":"Cross-site request refused"})");
}

}  // namespace
}  // namespace actions
