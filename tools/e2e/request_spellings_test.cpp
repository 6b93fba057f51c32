// Requests spelled another way through the built console on each store
// (SQLite, PostgreSQL, MariaDB) are served as their plain spelling is: a
// batch deletion takes a user's ID in its one spelling only, a form's
// method override holds when another field of the form cannot be read, and
// an HTTP/1.0 client's "Expect: 100-continue" is ignored.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_console.h"
#include "web/testing.h"

namespace e2e {
namespace {

using nlohmann::json;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

class RequestSpellings : public OnEveryStore {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    if (IsSkipped()) return;
  }

  // The IDs of the console users.
  std::set<std::int64_t> UserIDs() {
    Reply r = b_->Get("/api/int/v1/users");
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::int64_t> ids;
    for (const auto& u : Parse(r)) ids.insert(u.value("id", std::int64_t{0}));
    return ids;
  }
};

// "0<id>", "+<id>", "-<id>" and "<id> " name no user in a batch deletion, as on
// every route that takes one user's ID: the batch is refused and nobody is
// deleted.
TEST_P(RequestSpellings, BatchDeletionTakesTheOneSpellingOfAUserID) {
  std::string nonce;
  ASSERT_NO_FATAL_FAILURE(AdminInvitesBob(*b_, nonce));
  const std::set<std::int64_t> before = UserIDs();
  ASSERT_EQ(before.size(), 2u);
  const std::string bob = std::to_string(*before.rbegin());
  for (const std::string& spelled : {"0" + bob, "00" + bob, "%2B" + bob, "-" + bob, bob + "%20"}) {
    Reply one = b_->Get("/api/int/v1/users/" + spelled);
    EXPECT_NE(one.status, 200) << spelled << ": " << one.body;
    Reply batch = b_->Do("DELETE", "/api/int/v1/users?ids=" + spelled);
    EXPECT_EQ(batch.status, 400) << spelled << ": " << batch.body;
    EXPECT_EQ(UserIDs(), before) << spelled;
  }
  // The one spelling deletes.
  EXPECT_EQ(b_->Do("DELETE", "/api/int/v1/users?ids=" + bob).status, 200);
  EXPECT_EQ(UserIDs().size(), 1u);
  EXPECT_TRUE(console_->Running());
}

// A form's "_method" stands for its method also when another field of the
// form cannot be read (a NUL byte, bytes that are not UTF-8, a broken
// escape): the request is answered as the same request sent with that
// method, never as the POST route (a reset request answered "We have
// emailed you reset instructions." though nothing was sent).
TEST_P(RequestSpellings, MethodOverrideHoldsWhenAnotherFieldCannotBeRead) {
  std::string nonce;
  ASSERT_NO_FATAL_FAILURE(AdminInvitesBob(*b_, nonce));
  const std::string form = "application/x-www-form-urlencoded";
  const std::string reset = "invite_nonce=" + nonce + "&confirmation=new-pass-22&password=";
  const std::string boundary = "b0undary";
  auto part = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  const std::string parts = part("invite_nonce", nonce) + part("password", std::string("new-pass-22\0", 12)) +
                            part("confirmation", "new-pass-22");
  // Each case: the target and body as sent with PUT, and as sent with POST
  // and "_method" PUT.
  struct Case {
    const char* what;
    std::string target, body, type, post_target, post_body;
  };
  const std::vector<Case> cases = {
      {"a NUL byte", "/auth/reset", reset + "new-pass-22%00", form, "/auth/reset",
       reset + "new-pass-22%00&_method=PUT"},
      {"bytes that are not UTF-8", "/auth/reset", reset + "new-pass-22%FF", form, "/auth/reset",
       "_method=PUT&" + reset + "new-pass-22%FF"},
      {"a broken escape", "/auth/reset", reset + "new-pass-22%zz", form, "/auth/reset",
       reset + "new-pass-22%zz&_method=PUT"},
      {"a NUL byte in the query", "/auth/reset?x=%00", reset + "new-pass-22", form, "/auth/reset?x=%00",
       reset + "new-pass-22&_method=PUT"},
      {"a multipart field with a NUL byte", "/auth/reset", parts + "--" + boundary + "--\r\n", multipart,
       "/auth/reset", parts + part("_method", "PUT") + "--" + boundary + "--\r\n"},
      {"the method in the query", "/auth/reset", reset + "new-pass-22%00", form, "/auth/reset?_method=PUT",
       reset + "new-pass-22%00"},
  };
  for (const Case& k : cases) {
    Reply direct = b_->Do("PUT", k.target, k.body, k.type);
    EXPECT_NE(direct.status, 200) << k.what << ": " << direct.body;
    Reply overridden = b_->Do("POST", k.post_target, k.post_body, k.type);
    EXPECT_EQ(overridden.status, direct.status) << k.what << ": " << overridden.body;
    EXPECT_EQ(overridden.body.find("We have emailed you reset instructions."), std::string::npos)
        << k.what << ": " << overridden.body;
    // The header names the method as well.
    Reply by_header = b_->Do("POST", k.target, k.body, k.type, {"X-HTTP-Method-Override: PUT"});
    EXPECT_EQ(by_header.status, direct.status) << k.what << ": " << by_header.body;
  }
  // Nothing was reset: Bob's invitation still sets his password.
  Reply taken = b_->Do("PUT", "/auth/reset", reset + "new-pass-22", form);
  EXPECT_EQ(taken.status, 302) << taken.body;
  EXPECT_TRUE(console_->Running());
}

// An HTTP/1.0 client that sends "Expect: 100-continue" is not sent
// "100 Continue" (it would not understand it) but the answer alone; an
// HTTP/1.1 client still gets it first.
TEST_P(RequestSpellings, HTTP10ClientsAreNotSentContinue) {
  const std::string body = "email=nobody%40example.com&password=wrong-pass-1";
  for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    const std::string raw = web::testing::Exchange(
        console_->port(), "POST /auth " + version +
                              "\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Connection: close\r\nExpect: 100-continue\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
    const bool continued = raw.starts_with("HTTP/1.1 100 ");
    EXPECT_EQ(continued, version == "HTTP/1.1") << version << ": " << raw.substr(0, 200);
    const std::string final_answer = continued ? raw.substr(raw.find("\r\n\r\n") + 4) : raw;
    EXPECT_EQ(web::testing::Parse(final_answer).status, 401) << version << ": " << raw.substr(0, 200);
  }
  EXPECT_TRUE(console_->Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, RequestSpellings, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
