// The built console on a store server that stops answering: a server
// process paused (SIGSTOP) still accepts connections and acknowledges every
// packet, so only the console's own deadline on store calls ends the wait.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/commit_relay.h"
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

// The store's URL with its port replaced by `port`.
std::string WithPort(const std::string& url, int port) {
  const std::size_t host = url.find("127.0.0.1:");
  if (host == std::string::npos) return url;
  const std::size_t from = host + 10;
  std::size_t to = from;
  while (to < url.size() && url[to] >= '0' && url[to] <= '9') to++;
  return url.substr(0, from) + std::to_string(port) + url.substr(to);
}

// The port of the store's URL.
int PortOf(const std::string& url) {
  const std::size_t host = url.find("127.0.0.1:");
  return host == std::string::npos ? 0 : std::atoi(url.c_str() + host + 10);
}

// A write whose commit reached the store server, which then never
// answered, may have been stored: it is answered 504 with a text that says
// so, to a JSON request ({"error": ...}) and to a form alike, and the change
// is indeed there afterwards. A write that fails before its commit is sent
// changes nothing.
TEST_P(PausedStore, AWriteWhoseCommitIsNotConfirmedSaysItMayHaveBeenSaved) {
  const StoreKind& d = GetParam();
  if (!fs::exists(d.installed)) GTEST_SKIP() << d.name << " is not installed";
  StoreServer store = d.start();
  ASSERT_FALSE(store.url.empty()) << d.name << " did not start: " << store.why;
  CommitRelay relay(PortOf(store.url));

  Console::Options o;
  o.db_url = WithPort(store.url, relay.port());
  o.statement_timeout = "1s";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url(), 120);
  std::string nonce;
  ASSERT_NO_FATAL_FAILURE(AdminInvitesBob(admin, nonce));

  const std::string text =
      "The console store did not confirm the change; it may have been saved, so check before trying again.";
  // JSON: the administrator's own name.
  relay.Hold("Held-Name");
  const Reply renamed = admin.Do("PUT", "/api/int/v1/me",
                                 R"({"first_name":"Held-Name","last_name":"Lovelace","email":"ada@example.com"})",
                                 "application/json");
  EXPECT_TRUE(relay.held());
  EXPECT_EQ(renamed.status, 504) << renamed.body;
  EXPECT_EQ(renamed.body, (nlohmann::json{{"error", text}}.dump()));
  Reply me;
  EXPECT_TRUE(Eventually([&] {
    me = admin.Get("/api/int/v1/me");
    return me.status == 200 && me.body.find("Held-Name") != std::string::npos;
  })) << me.status << " " << me.body;

  // A form: the invited user's activation, which sets his password.
  Browser bob(console.url(), 120);
  relay.Hold(nonce);
  const Reply activated = bob.PostForm(
      "/users/activate", "invite_nonce=" + nonce + "&password=bob-new-pass&password_confirmation=bob-new-pass");
  EXPECT_TRUE(relay.held());
  EXPECT_EQ(activated.status, 504) << activated.body;
  EXPECT_NE(activated.body.find(text), std::string::npos) << activated.body;
  EXPECT_EQ(activated.headers.find("Set-Cookie"), std::string::npos) << activated.headers;
  Reply in;
  EXPECT_TRUE(Eventually([&] {
    in = Browser(console.url()).PostForm("/auth", "email=bob%40example.com&password=bob-new-pass");
    return in.status == 302;
  })) << in.status << " " << in.body;

  // Paused before the write's statements, the store never takes its
  // commit: a plain store failure, and the name stays.
  {
    struct Resume {
      StoreServer& s;
      ~Resume() { (void)s.signal(SIGCONT); }
    } resume{store};
    ASSERT_TRUE(store.signal(SIGSTOP));
    const Reply kept = admin.Do("PUT", "/api/int/v1/me",
                                R"({"first_name":"Never-Stored","last_name":"Lovelace","email":"ada@example.com"})",
                                "application/json");
    EXPECT_EQ(kept.status, 500) << kept.body;
    EXPECT_EQ(kept.body, R"({"error":"Internal Server Error"})");
  }
  EXPECT_TRUE(Eventually([&] {
    me = admin.Get("/api/int/v1/me");
    return me.status == 200;
  })) << me.status << " " << me.body;
  EXPECT_EQ(me.body.find("Never-Stored"), std::string::npos) << me.body;
  EXPECT_NE(me.body.find("Held-Name"), std::string::npos) << me.body;
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(StoreServers, PausedStore, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
