// The built console on a store server that stops answering: a server
// process paused (SIGSTOP) still accepts connections and acknowledges every
// packet, so only the console's own deadline on store calls ends the wait.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"

namespace e2e {
namespace {

class PausedStore : public ::testing::TestWithParam<StoreKind> {};

// While the store server is paused, requests that need the store (a
// signed-in JSON read, a signed-in page, a sign-in, and more of them at once
// than the store has connections) are answered 5xx once the statement
// time-out has passed, never as if signed out; requests that need no store
// (the job list, a page for anyone, a static file) answer as before. Once
// the server goes on, the same requests answer 200 again on the records
// written before, without a restart of the console.
TEST_P(PausedStore, RequestsGetBoundedErrorsAndTheConsoleRecovers) {
  const StoreKind& d = GetParam();
  if (!fs::exists(d.installed)) GTEST_SKIP() << d.name << " is not installed";
  StoreServer store = d.start();
  ASSERT_FALSE(store.url.empty()) << d.name << " did not start: " << store.why;

  Console::Options o;
  o.db_url = store.url;
  o.statement_timeout = "1s";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url(), 120);
  ASSERT_EQ(admin.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  const Reply in = admin.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302);
  const std::string cookie = SessionCookieHeader(in);
  ASSERT_FALSE(cookie.empty()) << in.headers;
  ASSERT_EQ(admin.Get("/api/int/v1/me").status, 200);

  // The server must never stay paused: the rest of the suite would hang.
  struct Resume {
    StoreServer& s;
    ~Resume() { (void)s.signal(SIGCONT); }
  } resume{store};
  ASSERT_TRUE(store.signal(SIGSTOP));

  Browser visitor(console.url(), 120);
  struct Ask {
    Browser& b;
    std::string method, path, body, content_type;
    bool needs_store;
  };
  const std::vector<Ask> asks = {
      {admin, "GET", "/api/int/v1/me", "", "", true},       // finds the signed-in user
      {admin, "GET", "/account/settings", "", "", true},    // a page for a signed-in user
      {visitor, "POST", "/auth", kSignIn, "application/x-www-form-urlencoded", true},
      {visitor, "GET", "/api/v1/jobs", "", "", false},      // the job queue is the console's own
      {visitor, "GET", "/auth/reset", "", "", false},       // a page for anyone
      {visitor, "GET", "/assets/javascripts/jquery.js", "", "", false},
  };
  auto server_error = [](const Reply& r) { return r.error.empty() && r.status >= 500 && r.status < 600; };
  for (const Ask& a : asks) {
    const Reply r = a.b.Do(a.method, a.path, a.body, a.content_type);
    if (a.needs_store) {
      EXPECT_TRUE(server_error(r)) << a.path << ": " << r.status << " " << r.error << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << a.path << ": " << r.error << r.body;
    }
  }
  // More at once than the store has connections: each waits its turn for
  // one, and each turn is bounded; the job list, asked as they are sent,
  // answers.
  constexpr int kBurst = 12;
  std::vector<Reply> burst(kBurst);
  std::vector<std::thread> askers;
  for (int i = 0; i < kBurst; i++)
    askers.emplace_back([&, i] { burst[i] = Browser(console.url(), 120).Do("GET", "/api/int/v1/me", "", "", {cookie}); });
  const Reply jobs = visitor.Get("/api/v1/jobs");
  EXPECT_EQ(jobs.status, 200) << jobs.error;
  for (auto& t : askers) t.join();
  for (const Reply& r : burst) EXPECT_TRUE(server_error(r)) << r.status << " " << r.error << r.body;

  ASSERT_TRUE(store.signal(SIGCONT));
  Reply me;
  EXPECT_TRUE(Eventually([&] {
    me = admin.Get("/api/int/v1/me");
    return me.status == 200;
  })) << me.status << " " << me.body << "\n" << console.Log();
  EXPECT_EQ(visitor.Get("/api/v1/jobs").status, 200);
  EXPECT_EQ(Browser(console.url()).PostForm("/auth", kSignIn).status, 302);
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(StoreServers, PausedStore, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
