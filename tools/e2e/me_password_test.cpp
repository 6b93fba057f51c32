// End-to-end test of the current password that a signed-in user gives to
// set a new one (PUT /api/int/v1/me): a wrong one counts as a failed sign-in
// of that account, so that a session cookie in the wrong hands cannot guess
// the password without limit, from one address or from many.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

std::string NewPassword(const std::string& old_password) {
  return json{{"old_password", old_password}, {"password", "a new password 2"}, {"confirmation", "a new password 2"}}
      .dump();
}

TEST(MePassword, WrongCurrentPasswordsCountAsFailedSignIns) {
  // 3 failures per account and address, 5 per account over all addresses.
  Console::Options o;
  o.extra_toml = "[sign-in]\nfailures-per-account = 3\nfailures-per-address = 1000\n"
                 "failures-per-account-overall = 5\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  b.set_source("127.0.0.2");
  ASSERT_EQ(b.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  ASSERT_EQ(b.PostForm("/auth", kSignIn).status, 302);
  auto put = [&](const std::string& body) { return b.Do("PUT", "/api/int/v1/me", body, "application/json"); };

  for (int i = 0; i < 3; ++i) {
    const Reply wrong = put(NewPassword("guess " + std::to_string(i)));
    EXPECT_EQ(wrong.status, 400) << i << ": " << wrong.body;
    EXPECT_NE(wrong.body.find("old_password"), std::string::npos) << wrong.body;
  }
  // Beyond the account's limit at this address, right or wrong, before the
  // password is checked; the sign-in form there counts the same failures.
  for (const std::string& guess : {std::string("guess 3"), std::string("correct horse 1")}) {
    const Reply held = put(NewPassword(guess));
    EXPECT_EQ(held.status, 429) << held.body;
    EXPECT_NE(held.body.find("Too many failed sign-in attempts"), std::string::npos) << held.body;
    EXPECT_NE(held.headers.find("Retry-After: "), std::string::npos) << held.headers;
  }
  EXPECT_EQ(Browser(console.url()).PostForm("/auth", kSignIn).status, 302);  // another address
  {
    Browser here(console.url());
    here.set_source("127.0.0.2");
    EXPECT_EQ(here.PostForm("/auth", kSignIn).status, 429);
  }
  // A change that sets no password is neither held nor counted.
  EXPECT_EQ(put(R"({"first_name":"Augusta"})").status, 200);

  // The same cookie from other addresses: the count over all addresses
  // holds the account after five failures in all.
  b.set_source("127.0.0.3");
  EXPECT_EQ(put(NewPassword("guess 4")).status, 400);
  EXPECT_EQ(put(NewPassword("guess 5")).status, 400);
  b.set_source("127.0.0.4");
  EXPECT_EQ(put(NewPassword("correct horse 1")).status, 429);
  // The password is unchanged; its owner's browser, which signed in
  // before, still signs in from a fresh address.
  EXPECT_EQ(b.PostForm("/auth", kSignIn).status, 302);
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
