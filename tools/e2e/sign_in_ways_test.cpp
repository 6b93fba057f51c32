// The ways of signing in to the built console: first-run setup, activation,
// password reset and the sign-in form each leave the browser marked as the
// account's own, so that failed sign-ins from elsewhere, once they fill the
// account's limit over all client addresses, do not lock the owner out of
// his own browser; and an invitation without a password of the
// administrator's choosing answers a generated one that signs in.
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "mail/smtp_test_server.h"

namespace e2e {
namespace {

using nlohmann::json;

// Failed sign-ins an account takes over all client addresses, from browsers
// that never signed in to it.
constexpr int kOverall = 3;

class SignInWays : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp_.ok()) << smtp_.error();
    Console::Options o;
    o.env = {{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(smtp_.port())}};
    // Only the account-wide limit is small: every request comes from this
    // host's one address.
    o.extra_toml = "[sign-in]\nfailures-per-account = 1000\nfailures-per-address = 1000\n"
                   "failures-per-account-overall = " + std::to_string(kOverall) + "\n";
    console_ = std::make_unique<Console>(o);
    ASSERT_TRUE(console_->Start());
  }

  std::unique_ptr<Browser> NewBrowser() { return std::make_unique<Browser>(console_->url()); }

  // Invites a user through the administrator's browser; the answer.
  json Invite(Browser& admin, const std::string& email, const std::string& password = "") {
    json body = {{"first_name", "Bo"}, {"last_name", "Lee"}, {"email", email}};
    if (!password.empty()) body["password"] = password;
    Reply r = admin.PostJSON("/api/int/v1/users", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The password-reset link of the newest mail to `to`.
  std::string ResetNonce(const std::string& to) {
    std::string nonce;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& m : smtp_.Messages()) {
        std::smatch link;
        const std::string body = m.Body();
        if (!m.rcpt_tos.empty() && m.rcpt_tos[0] == to &&
            std::regex_search(body, link, std::regex(R"(/auth/reset/([0-9a-f]{64}))")))
          nonce = link[1].str();
      }
      return !nonce.empty();
    })) << "no reset mail to " << to;
    return nonce;
  }

  // Fails kOverall sign-ins to the account from a browser that never
  // signed in to it, then checks that such a browser is held off now.
  void AttackFromElsewhere(const std::string& email) {
    auto stranger = NewBrowser();
    for (int i = 0; i < kOverall; ++i)
      EXPECT_EQ(stranger->PostForm("/auth", "email=" + Escape(email) + "&password=guess-" + std::to_string(i)).status,
                401)
          << email << " attempt " << i;
    EXPECT_EQ(stranger->PostForm("/auth", "email=" + Escape(email) + "&password=guess").status, 429) << email;
  }

  mail::testing::SmtpServer smtp_{{}};
  std::unique_ptr<Console> console_;
};

// Whichever way the owner signed in, his browser still signs in after an
// attack has filled the account-wide limit; a browser that never did is
// refused.
TEST_F(SignInWays, EveryWayOfSigningInMarksTheOwnersBrowser) {
  // First-run setup signs the administrator in.
  auto ada = NewBrowser();
  Reply made = ada->PostJSON("/api/v1/setup/admin", AdminBody("").dump());
  ASSERT_EQ(made.status, 201) << made.body;

  // Activation of an invitation.
  const std::string bob_nonce = Invite(*ada, "bob@example.com").value("invite_nonce", "");
  ASSERT_EQ(bob_nonce.size(), 64u);
  auto bob = NewBrowser();
  ASSERT_EQ(bob->Get("/users/activate/" + bob_nonce).status, 200);
  Reply activated = bob->PostForm("/users/activate", "invite_nonce=" + bob_nonce +
                                                         "&password=bobs-own-1&password_confirmation=bobs-own-1");
  ASSERT_EQ(activated.status, 302) << activated.body;
  ASSERT_FALSE(SessionCookie(activated).empty());

  // A password reset by mail.
  Invite(*ada, "cy@example.com", "chosen-for-cy");
  auto cy = NewBrowser();
  ASSERT_EQ(cy->PostForm("/auth/reset", "email=cy%40example.com").status, 200);
  const std::string cy_nonce = ResetNonce("cy@example.com");
  ASSERT_EQ(cy_nonce.size(), 64u);
  Reply reset = cy->Do("PUT", "/auth/reset", "invite_nonce=" + cy_nonce + "&password=cys-own-1&confirmation=cys-own-1",
                       "application/x-www-form-urlencoded");
  ASSERT_EQ(reset.status, 302) << reset.body;
  ASSERT_FALSE(SessionCookie(reset).empty());

  // The sign-in form.
  Invite(*ada, "di@example.com", "chosen-for-di");
  auto di = NewBrowser();
  ASSERT_EQ(di->PostForm("/auth", "email=di%40example.com&password=chosen-for-di").status, 302);

  struct Owner {
    const char* way;
    Browser* browser;
    std::string email, password;
  };
  for (const Owner& o : {Owner{"first-run setup", ada.get(), "ada@example.com", "correct horse 1"},
                         Owner{"activation", bob.get(), "bob@example.com", "bobs-own-1"},
                         Owner{"password reset", cy.get(), "cy@example.com", "cys-own-1"},
                         Owner{"sign-in form", di.get(), "di@example.com", "chosen-for-di"}}) {
    SCOPED_TRACE(o.way);
    AttackFromElsewhere(o.email);
    const std::string form = "email=" + Escape(o.email) + "&password=" + Escape(o.password);
    Reply own = o.browser->PostForm("/auth", form);
    EXPECT_EQ(own.status, 302) << "the owner's browser is locked out: " << own.body.substr(0, 300);
    EXPECT_EQ(NewBrowser()->PostForm("/auth", form).status, 429) << "a new browser is held to the limit";
  }
}

// An invitation without a password answers a generated one, which signs the
// invited user in like any password and ends the invitation link.
TEST_F(SignInWays, TheGeneratedInvitationPasswordSignsIn) {
  auto ada = NewBrowser();
  ASSERT_EQ(ada->PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  const json nia = Invite(*ada, "nia@example.com");
  const std::string password = nia.value("password", "");
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{20}"))) << nia.dump();
  EXPECT_EQ(nia.value("confirmation", ""), password);
  const std::string nonce = nia.value("invite_nonce", "");
  ASSERT_EQ(nonce.size(), 64u) << nia.dump();
  auto browser = NewBrowser();
  ASSERT_EQ(browser->Get("/users/activate/" + nonce).status, 200) << "the link works until it is used";

  Reply in = browser->PostForm("/auth", "email=nia%40example.com&password=" + password);
  EXPECT_EQ(in.status, 302) << in.body.substr(0, 300);
  EXPECT_FALSE(SessionCookie(in).empty());
  // Signing in ended the invitation: its link sets no password any more.
  EXPECT_EQ(browser->Get("/users/activate/" + nonce).status, 404);
  EXPECT_EQ(NewBrowser()
                ->PostForm("/users/activate", "invite_nonce=" + nonce + "&password=takeover1&password_confirmation=takeover1")
                .status,
            404);
  EXPECT_EQ(NewBrowser()->PostForm("/auth", "email=nia%40example.com&password=takeover1").status, 401);
  EXPECT_EQ(NewBrowser()->PostForm("/auth", "email=nia%40example.com&password=" + password).status, 302);
}

// The first administrator set up with capitals in her address signs in
// with the address exactly as she typed it, by form and by JSON (the
// console stores it lower-cased); a trailing blank names nobody; and the
// address's spellings in other letter case share its count of failures.
TEST_F(SignInWays, TheAddressTypedAtSetUpSignsInAsTyped) {
  json admin = AdminBody("");
  admin["email"] = "Dana@Example.com";
  ASSERT_EQ(NewBrowser()->PostJSON("/api/v1/setup/admin", admin.dump()).status, 201);
  const std::string password = admin.value("password", "");

  struct Case {
    std::string email;
    long status;
  } cases[] = {{"Dana@Example.com", 302}, {"dana@example.com", 302}, {"dana@example.com ", 401}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.email + "\"");
    Reply form = NewBrowser()->PostForm("/auth", "email=" + Escape(c.email) + "&password=" + Escape(password));
    EXPECT_EQ(form.status, c.status) << form.body.substr(0, 300);
    Reply as_json = NewBrowser()->PostJSON("/auth", json{{"email", c.email}, {"password", password}}.dump());
    EXPECT_EQ(as_json.status, c.status) << as_json.body.substr(0, 300);
    if (c.status == 302) {
      EXPECT_FALSE(SessionCookie(form).empty());
      EXPECT_FALSE(SessionCookie(as_json).empty());
    }
  }

  // The two failures above (blanks aside, the same address) and one more
  // spelt otherwise fill the kOverall failures of browsers that never
  // signed in: every spelling is held off, the right password included.
  static_assert(kOverall == 3);
  EXPECT_EQ(NewBrowser()->PostForm("/auth", "email=DANA%40EXAMPLE.COM&password=guess").status, 401);
  for (const char* spelt : {"dAnA@eXample.com", "Dana@Example.com"}) {
    EXPECT_EQ(NewBrowser()->PostForm("/auth", "email=" + Escape(spelt) + "&password=" + Escape(password)).status, 429)
        << spelt;
  }
}

// While 32 clients sign in to made-up accounts from ever new client
// addresses, keeping the one hashing worker and its queue full, the owner's
// browser, marked by his earlier sign-in, signs in every time.
TEST(SignInFlood, TheOwnersBrowserSignsInWhileOthersFillTheHashingQueue) {
  Console::Options o;
  o.extra_toml = "[passwords]\nhash-workers = 1\nhash-queue = 2\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser owner(console.url());
  ASSERT_EQ(owner.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);

  constexpr int kFlooders = 32;
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        // From 127.1.<i>.<1..250>, a few sign-ins from each address, so that
        // no address reaches its limit of failures.
        Browser stranger(console.url(), 60);
        stranger.set_source("127.1." + std::to_string(i) + "." + std::to_string(n % 250 + 1));
        for (int k = 0; k < 4 && !stop; ++k) {
          const Reply r = stranger.PostForm("/auth", "email=made-up-" + std::to_string(i) + "-" + std::to_string(n) +
                                                         "-" + std::to_string(k) + "%40example.com&password=guess");
          if (r.status == 429 && r.body.find("busy checking other passwords") != std::string::npos) ++busy;
        }
      }
    });
  }
  // The flood keeps the queue full: some of its sign-ins are turned away.
  EXPECT_TRUE(Eventually([&] { return busy.load() >= 10; })) << busy << " turned away";

  constexpr int kOwnSignIns = 10;
  int signed_in = 0;
  for (int i = 0; i < kOwnSignIns; ++i) {
    const Reply r = owner.PostForm("/auth", kSignIn);
    if (r.status == 302) {
      ++signed_in;
    } else {
      ADD_FAILURE() << "sign-in " << i << ": " << r.status << " " << r.error << " " << r.body.substr(0, 300);
    }
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(signed_in, kOwnSignIns);
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
