// End-to-end checks of the built console's defences: cross-site requests,
// security headers, the sign-in throttle, tokens kept out of the request log,
// the store file's mode and the session secret warning.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "web/testing.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;


unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Hardening, TheBuiltConsoleRefusesWhatAProbeTried) {
  const fs::path store = TempDir("kq-e2e-store");
  const std::string secret = "tiny-secret-17by";
  Console::Options o;
  o.db_url = "sqlite3://" + (store / "nested" / "folder" / "console.db").string();
  o.env = {{"SESSION_SECRET", secret}};
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  auto Do = [&](const std::string& method, const std::string& target, const Headers& h, const std::string& body = "") {
    return web::testing::Do(port, method, target, h, body);
  };

  // The store and the folders made for it are the owner's alone.
  EXPECT_EQ(Mode(store / "nested"), 0700u);
  EXPECT_EQ(Mode(store / "nested" / "folder"), 0700u);
  EXPECT_EQ(Mode(store / "nested" / "folder" / "console.db"), 0600u);

  // First run cannot be taken from another site, nor without JSON.
  const std::string admin =
      R"({"first_name":"Ada","last_name":"Root","email":"ada@example.com","password":"right-pass","confirmation":"right-pass"})";
  EXPECT_EQ(Do("POST", "/api/v1/setup/admin", {{"Origin", "https://evil.example"}}, admin).status, 403);
  EXPECT_EQ(Do("POST", "/api/v1/setup/admin", {{"Content-Type", "text/plain"}}, admin).status, 415);
  ASSERT_EQ(Do("POST", "/api/v1/setup/admin", {{"Content-Type", "application/json"}}, admin).status, 201);

  // Pages carry the security headers; token pages are not cached.
  auto home = Do("GET", "/", {});
  EXPECT_EQ(home.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(home.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(home.header.Get("Referrer-Policy"), "same-origin");
  const std::string token(64, 'c');
  auto reset = Do("GET", "/auth/reset/" + token, {});
  EXPECT_EQ(reset.status, 400);
  EXPECT_EQ(reset.header.Get("Cache-Control"), "no-store");

  // Signed in: bodies of the wrong shape, oversized explorers and short
  // passwords are refused in plain words.
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto signed_in = Do("POST", "/auth", form, "email=ada@example.com&password=right-pass");
  ASSERT_EQ(signed_in.status, 302);
  std::string cookie(signed_in.header.Get("Set-Cookie"));
  const Headers json = {{"Content-Type", "application/json"}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
  for (const char* body : {"null", "[]", "\"x\""}) {
    auto r = Do("POST", "/api/int/v1/explorers", json, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"invalid JSON body: the body must be a JSON object"})");
  }
  auto typed = Do("POST", "/api/int/v1/explorers", json, R"({"cluster_id":1})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(typed.body.find("json.exception"), std::string::npos) << typed.body;
  auto big = Do("POST", "/api/int/v1/explorers", json,
                R"({"cluster_id":"1","data":")" + std::string(300 * 1024, 'x') + "\"}");
  EXPECT_EQ(big.status, 413);
  auto weak = Do("PUT", "/api/int/v1/me", json, R"({"old_password":"right-pass","password":"b","confirmation":"b"})");
  EXPECT_EQ(weak.status, 400);
  EXPECT_NE(weak.body.find("Password must be at least 8 characters long."), std::string::npos) << weak.body;
  auto missing = Do("GET", "/api/int/v1/explorers/4242", json);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Not Found"})");

  // Failed sign-ins are throttled: the sixth try is refused, right or not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("POST", "/auth", form, "email=ada@example.com&password=wrong").status, 401);
  auto blocked = Do("POST", "/auth", form, "email=ada@example.com&password=right-pass");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.header.Get("Retry-After").empty());
  // No proxy is trusted by default: a forwarding header does not move the
  // attempt to another address, and the log shows the peer's.
  Headers forged = form;
  forged.emplace_back("X-Real-IP", "10.9.9.9");
  EXPECT_EQ(Do("POST", "/auth", forged, "email=ada@example.com&password=right-pass").status, 429);

  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = console.Log();
    return log.find("\"/auth/reset/[token]\"") != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("for 10.9.9.9"), std::string::npos);
  EXPECT_NE(log.find("SESSION_SECRET is only 16 bytes long"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  if (!::testing::Test::HasFailure()) fs::remove_all(store);
}

}  // namespace
}  // namespace e2e
