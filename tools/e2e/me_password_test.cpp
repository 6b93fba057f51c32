// End-to-end tests of the current password that a signed-in user gives to
// set a new password or a new e-mail address of his own (PUT
// /api/int/v1/me, and an administrator's PUT /api/int/v1/users/<his ID>): a
// session cookie in the wrong hands can neither move the account to another
// address (and then reset its password) nor set a password without it, and a
// wrong one counts as a failed sign-in of that account, so that the cookie
// cannot guess the password without limit, from one address or from many.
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

TEST(MePassword, AnEmailChangeAsksForTheCurrentPassword) {
  Console::Options o;
  o.extra_toml = "[sign-in]\nfailures-per-account = 3\nfailures-per-address = 1000\n"
                 "failures-per-account-overall = 1000\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url());
  std::string nonce;
  ASSERT_NO_FATAL_FAILURE(AdminInvitesBob(admin, nonce));
  Browser bob(console.url());
  ASSERT_EQ(bob.PostForm("/auth", "email=bob%40example.com&password=bob-pass-1").status, 302);
  auto put = [](Browser& b, const std::string& path, const json& body) {
    return b.Do("PUT", path, body.dump(), "application/json");
  };
  auto email = [](Browser& b) { return json::parse(b.Get("/api/int/v1/me", "application/json").body).value("email", ""); };

  // Without the current password, or with a wrong one, the address stays;
  // the refusal names the field.
  for (const json& body : {json{{"email", "thief@example.com"}},
                           json{{"email", "thief@example.com"}, {"old_password", ""}},
                           json{{"email", "thief@example.com"}, {"old_password", "a guess"}}}) {
    const Reply r = put(bob, "/api/int/v1/me", body);
    EXPECT_EQ(r.status, 400) << body.dump() << ": " << r.body;
    EXPECT_NE(r.body.find("old_password"), std::string::npos) << r.body;
  }
  EXPECT_EQ(email(bob), "bob@example.com");
  // Those were three failed sign-ins of Bob's account at this address: the
  // limit holds the next change, even with the right password, and the
  // sign-in form there.
  const Reply held = put(bob, "/api/int/v1/me", {{"email", "robert@example.com"}, {"old_password", "bob-pass-1"}});
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_EQ(Browser(console.url()).PostForm("/auth", "email=bob%40example.com&password=bob-pass-1").status, 429);
  EXPECT_EQ(email(bob), "bob@example.com");
  // The same address, in any letter case, is no change: a profile saved
  // whole needs no password, and is neither held nor counted.
  const Reply same = put(bob, "/api/int/v1/me", {{"first_name", "Robert"}, {"email", "Bob@Example.com"}});
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(email(bob), "bob@example.com");

  // Another console: the right password moves the address, and the
  // account signs in under it.
  Console other(o);
  ASSERT_TRUE(other.Start());
  Browser admin2(other.url());
  ASSERT_NO_FATAL_FAILURE(AdminInvitesBob(admin2, nonce));
  Browser bob2(other.url());
  ASSERT_EQ(bob2.PostForm("/auth", "email=bob%40example.com&password=bob-pass-1").status, 302);
  const Reply moved = put(bob2, "/api/int/v1/me", {{"email", "robert@example.com"}, {"old_password", "bob-pass-1"}});
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(email(bob2), "robert@example.com");
  EXPECT_EQ(Browser(other.url()).PostForm("/auth", "email=robert%40example.com&password=bob-pass-1").status, 302);

  // An administrator's own record through the users route asks the same;
  // another user's record does not.
  const json me = json::parse(admin2.Get("/api/int/v1/me", "application/json").body);
  const std::string own = "/api/int/v1/users/" + std::to_string(me.value("id", 0));
  EXPECT_EQ(put(admin2, own, {{"email", "thief@example.com"}}).status, 400);
  EXPECT_EQ(put(admin2, own, {{"password", "thief pass 1"}, {"confirmation", "thief pass 1"}}).status, 400);
  EXPECT_EQ(email(admin2), "ada@example.com");
  EXPECT_EQ(put(admin2, own, {{"email", "augusta@example.com"}, {"old_password", "correct horse 1"}}).status, 200);
  EXPECT_EQ(email(admin2), "augusta@example.com");
  const json bob_record = json::parse(bob2.Get("/api/int/v1/me", "application/json").body);
  const Reply others = put(admin2, "/api/int/v1/users/" + std::to_string(bob_record.value("id", 0)),
                           {{"email", "bob@example.com"}});
  EXPECT_EQ(others.status, 200) << others.body;
  EXPECT_EQ(email(bob2), "bob@example.com");
  EXPECT_TRUE(console.Running());
  EXPECT_TRUE(other.Running());
}

}  // namespace
}  // namespace e2e
