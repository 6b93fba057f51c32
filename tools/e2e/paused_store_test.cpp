// The built console on a store server that stops answering: a server
// process paused (SIGSTOP) still accepts connections and acknowledges every
// packet, so only the console's own deadline on store calls ends the wait,
// and the client's deadlines leave the requests that wait so alone.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/commit_relay.h"
#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"
#include "web/server_test_util.h"
#include "web/testing.h"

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

// The status of each "Completed" line of `log`.
std::vector<int> CompletedStatuses(const std::string& log) {
  std::vector<int> got;
  for (std::size_t at = log.find("Completed "); at != std::string::npos; at = log.find("Completed ", at + 1)) {
    std::size_t d = at + 10;
    if (d < log.size() && log[d] == '\x1b') d = log.find('m', d) + 1;  // the status's colour
    got.push_back(std::atoi(log.c_str() + std::min(d, log.size())));
  }
  std::sort(got.begin(), got.end());
  return got;
}

// A request waiting on the paused store is the console's wait, not its
// client's: a PUT whose body follows its header (as most clients send
// it), judged on its header while the store does not answer, and a GET
// waiting in its handler, stay open far past the read time-out, and each
// gets its answer once the store goes on, with its "Started" and
// "Completed" lines in the log.
TEST_P(PausedStore, RequestsWaitingOnTheStoreOutliveTheReadTimeOut) {
  const StoreKind& d = GetParam();
  if (!fs::exists(d.installed)) GTEST_SKIP() << d.name << " is not installed";
  StoreServer store = d.start();
  ASSERT_FALSE(store.url.empty()) << d.name << " did not start: " << store.why;

  Console::Options o;
  o.db_url = store.url;
  o.statement_timeout = "60s";
  // Passed surely while the test waits for another connection to be closed
  // for it; long enough for a header sent at once to be read in time.
  o.extra_toml = "[http]\nread-timeout = \"1s\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url(), 120);
  ASSERT_EQ(admin.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  const Reply in = admin.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302);
  const std::string cookie = SessionCookieHeader(in);
  ASSERT_FALSE(cookie.empty()) << in.headers;
  const Reply made = admin.PostJSON("/api/int/v1/explorers", R"({"cluster_id":"","name":"cpu","data":"{}"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/api/int/v1/explorers/" + nlohmann::json::parse(made.body)["id"].dump();
  // The log from the line after the explorer's "Completed" on.
  auto since_made = [&] {
    const std::string all = console.Log();
    std::size_t at = all.find("Started POST \"/api/int/v1/explorers\"");
    if (at != std::string::npos) at = all.find("Completed ", at);
    return at == std::string::npos ? std::string() : all.substr(at + 1);
  };

  struct Resume {
    StoreServer& s;
    ~Resume() { (void)s.signal(SIGCONT); }
  } resume{store};
  ASSERT_TRUE(store.signal(SIGSTOP));
  const std::string body = R"({"name":"memory"})";
  const int put = web::testing::Dial(console.port());
  const int get = web::testing::Dial(console.port());
  ASSERT_GE(put, 0);
  ASSERT_GE(get, 0);
  ASSERT_TRUE(web::testing::SendAll(put, "PUT " + path + " HTTP/1.1\r\nHost: a\r\n" + cookie +
                                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(web::testing::SendAll(get, "GET /api/int/v1/me HTTP/1.1\r\nHost: a\r\n" + cookie +
                                             "\r\nConnection: close\r\n\r\n"));
  // A connection whose header never ends is closed at its deadline, one
  // read time-out after it opened. Opened once another such has been closed,
  // a read time-out after the requests were sent, its deadline is later
  // than theirs, which count from when the console began to read them.
  std::string out;
  for (int i = 0; i < 2; i++) {
    const int later = web::testing::Dial(console.port());
    ASSERT_GE(later, 0);
    ASSERT_TRUE(web::testing::SendAll(later, "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nX-Slow: "));
    EXPECT_TRUE(web::testing::ReadToClose(later, out));
    EXPECT_EQ(out, "");
    ::close(later);
  }
  ASSERT_TRUE(web::testing::SendAll(put, body));
  ASSERT_TRUE(store.signal(SIGCONT));

  // Answered as the store allows: 200 once it goes on, or its 500 for a
  // connection it did not take in time; never closed unanswered.
  std::vector<int> answered;
  for (int fd : {put, get}) {
    out.clear();
    EXPECT_TRUE(web::testing::ReadToClose(fd, out));
    ::close(fd);
    const int status = web::testing::Parse(out).status;
    EXPECT_TRUE(status == 200 || status == 500) << out;
    answered.push_back(status);
  }
  std::sort(answered.begin(), answered.end());
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = since_made();
    return CompletedStatuses(log) == answered;
  })) << log;
  EXPECT_NE(log.find("Started PUT \"" + path + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("Started GET \"/api/int/v1/me\""), std::string::npos) << log;
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(StoreServers, PausedStore, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
