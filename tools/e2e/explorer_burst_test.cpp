// The built console on each store (the embedded file and the two servers):
// a user's burst of saved explorers sent at once keeps to the configured
// count, however the store interleaves the requests.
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

// SQLite (the console's own file) and the store servers.
using Store = StoreChoice;

class ExplorerBurst : public ::testing::TestWithParam<Store> {};

TEST_P(ExplorerBurst, KeepsToTheCountPerUser) {
  constexpr int kMost = 3;
  constexpr int kBurst = 24;
  const Store& s = GetParam();
  StoreServer store;
  Console::Options o;
  ASSERT_NO_FATAL_FAILURE(StartStore(s, store, o));
  if (IsSkipped()) return;
  o.extra_toml = "[explorers]\nmax-per-user = " + std::to_string(kMost) + "\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url(), 120);
  ASSERT_EQ(admin.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  ASSERT_EQ(admin.PostForm("/auth", kSignIn).status, 302);

  // Each request comes from a session of its own (as from the user's
  // browsers on several machines) and waits at the door until all are
  // ready, so that they reach the console together.
  // (The sign-ins come one at a time: the console hashes few passwords at
  // once and refuses the rest.)
  std::vector<std::string> cookies;
  for (int i = 0; i < kBurst; i++) {
    const Reply in = Browser(console.url(), 120).PostForm("/auth", kSignIn);
    ASSERT_EQ(in.status, 302) << in.error << in.body;
    cookies.push_back(SessionCookieHeader(in));
    ASSERT_FALSE(cookies.back().empty()) << in.headers;
  }
  std::atomic<int> ready{0};
  std::vector<Reply> replies(kBurst);
  std::vector<std::thread> savers;
  for (int i = 0; i < kBurst; i++) {
    savers.emplace_back([&, i] {
      Browser b(console.url(), 120);
      const std::string& cookie = cookies[i];
      ready.fetch_add(1);
      while (ready.load() < kBurst) std::this_thread::yield();
      replies[i] = b.Do("POST", "/api/int/v1/explorers",
                        R"({"cluster_id":"1","name":"view )" + std::to_string(i) + R"(","data":"{}"})",
                        "application/json", {cookie});
    });
  }
  for (auto& t : savers) t.join();
  int made = 0;
  for (const Reply& r : replies) {
    if (r.status == 201) {
      made++;
    } else {
      EXPECT_EQ(r.status, 409) << r.error << r.body;
    }
  }
  EXPECT_EQ(made, kMost);
  const Reply listed = admin.Get("/api/int/v1/explorers?cluster_id=1");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(nlohmann::json::parse(listed.body).size(), static_cast<std::size_t>(kMost)) << listed.body;
}

INSTANTIATE_TEST_SUITE_P(Stores, ExplorerBurst,
                         ::testing::Values(Store{"sqlite3", nullptr}, Store{"postgres", &kStoreKinds[0]},
                                           Store{"mariadb", &kStoreKinds[1]}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
