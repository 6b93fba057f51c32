// End-to-end tests of the built console on every store: an invitation or
// reset link posted by many browsers at the same moment, each with a
// password of its own, works for exactly one of them; the others are
// answered as for a used link, and only the one password that was told
// "done" signs in.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr int kBrowsers = 10;

// Browser i's password, as a form sends it.
std::string FormPassword(int i) { return "bob+password+" + std::to_string(i); }

// Each browser, from an address of its own, sends `method` `path` with the
// form `form(i)` once all are ready; the replies by browser.
template <typename Form>
std::vector<Reply> AtOnce(const std::string& url, const std::string& method, const std::string& path, Form form) {
  std::atomic<int> ready{0};
  std::vector<Reply> replies(kBrowsers);
  std::vector<std::thread> browsers;
  for (int i = 0; i < kBrowsers; i++) {
    browsers.emplace_back([&, i] {
      Browser b(url, 120);
      b.set_source("127.0.0." + std::to_string(10 + i));
      ready.fetch_add(1);
      while (ready.load() < kBrowsers) std::this_thread::yield();
      replies[i] = b.Do(method, path, form(i), "application/x-www-form-urlencoded");
    });
  }
  for (auto& t : browsers) t.join();
  return replies;
}

// The one browser told 302, checked against the others' `used` status; -1
// when not exactly one.
int OnlyWinner(const std::vector<Reply>& replies, long used) {
  int winner = -1, wins = 0;
  for (int i = 0; i < kBrowsers; i++) {
    if (replies[i].status == 302) {
      winner = i;
      wins++;
    } else {
      EXPECT_EQ(replies[i].status, used) << "browser " << i << ": " << replies[i].error << replies[i].body;
    }
  }
  EXPECT_EQ(wins, 1) << "browsers told the link worked";
  return wins == 1 ? winner : -1;
}

// Whether Bob signs in with the password of browser `i`.
bool SignsIn(const std::string& url, int i) {
  return Browser(url).PostForm("/auth", "email=bob%40example.com&password=" + FormPassword(i)).status == 302;
}

class OneUseLinks : public ::testing::TestWithParam<StoreChoice> {};

TEST_P(OneUseLinks, ALinkPostedAtOnceWorksForOneBrowser) {
  const StoreChoice& kind = GetParam();
  StoreServer store;
  Console::Options o;
  ASSERT_NO_FATAL_FAILURE(StartStore(kind, store, o));
  if (IsSkipped()) return;
  Console console(o);
  ASSERT_TRUE(console.Start());
  const std::string url = console.url();
  Browser ada(url, 120);
  std::string nonce;
  ASSERT_NO_FATAL_FAILURE(AdminInvitesBob(ada, nonce));

  // The invitation.
  const std::vector<Reply> activated = AtOnce(url, "POST", "/users/activate", [&](int i) {
    return "invite_nonce=" + nonce + "&password=" + FormPassword(i) + "&password_confirmation=" + FormPassword(i);
  });
  if (const int joined = OnlyWinner(activated, 404); joined >= 0) {
    EXPECT_TRUE(SignsIn(url, joined));
    EXPECT_FALSE(SignsIn(url, (joined + 1) % kBrowsers));
  }

  // A reset link, which the administrator reads from Bob's record.
  ASSERT_EQ(Browser(url).PostForm("/auth/reset", "email=bob%40example.com").status, 200);
  const Reply users = ada.Get("/api/int/v1/users", "application/json");
  ASSERT_EQ(users.status, 200) << users.body;
  std::string reset;
  for (const auto& u : json::parse(users.body))
    if (u["email"] == "bob@example.com") reset = u.value("invite_nonce", "");
  ASSERT_EQ(reset.size(), 64u) << users.body;
  const std::vector<Reply> changed = AtOnce(url, "PUT", "/auth/reset", [&](int i) {
    return "invite_nonce=" + reset + "&password=" + FormPassword(i) + "&confirmation=" + FormPassword(i);
  });
  if (const int chose = OnlyWinner(changed, 400); chose >= 0) {
    EXPECT_TRUE(SignsIn(url, chose));
    EXPECT_FALSE(SignsIn(url, (chose + 1) % kBrowsers));
  }
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, OneUseLinks, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
