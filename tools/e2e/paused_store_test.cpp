// The built console on a store server that stops answering: a server
// process paused (SIGSTOP) still accepts connections and acknowledges every
// packet, so only the console's own deadline on store calls ends the wait.
#include <signal.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

// A store server of the test's own (never the suite's shared one: pausing
// that would stall every other store test running meanwhile).
struct StoreServer {
  std::string url;                  // the console's [database] url
  std::function<bool(int)> signal;  // sends a signal to the server's processes
  std::shared_ptr<void> keep;       // the server; stopped when the last copy goes
};

struct Dialect {
  const char* name;
  const char* installed;  // a path that exists when the server is installed
  std::function<StoreServer()> start;  // url empty: it did not start
};

const Dialect kDialects[] = {
    {"postgres", "/usr/lib/postgresql",
     [] {
       auto pg = std::make_shared<PostgresServer>();
       if (!pg->ok()) return StoreServer{};
       return StoreServer{pg->URL() + "&connect_timeout=2", [pg](int sig) { return pg->Signal(sig); }, pg};
     }},
    {"mariadb", "/usr/sbin/mariadbd",
     [] {
       auto my = std::make_shared<MariaDBServer>();
       if (!my->ok()) return StoreServer{};
       return StoreServer{my->URL() + "?connect_timeout=2", [my](int sig) { return my->Signal(sig); }, my};
     }},
};

void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

class PausedStore : public ::testing::TestWithParam<Dialect> {};

// While the store server is paused, requests that need the store (a page,
// the job list, a signed-in JSON read, a sign-in, and more of them at once
// than the store has sessions) are answered 5xx once the statement time-out
// has passed; a request that needs no store (a static file) answers as
// before. Once the server goes on, the same requests answer 200 again on the
// records written before, without a restart of the console.
TEST_P(PausedStore, RequestsGetBoundedErrorsAndTheConsoleRecovers) {
  const Dialect& d = GetParam();
  if (!fs::exists(d.installed)) GTEST_SKIP() << d.name << " is not installed";
  StoreServer store = d.start();
  ASSERT_FALSE(store.url.empty()) << d.name << " did not start";

  Console::Options o;
  o.db_url = store.url;
  o.statement_timeout = "1s";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url(), 120);
  ASSERT_EQ(admin.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  ASSERT_EQ(admin.PostForm("/auth", kSignIn).status, 302);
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
  };
  const std::vector<Ask> asks = {
      {visitor, "GET", "/api/v1/jobs", "", ""},
      {visitor, "GET", "/auth/reset", "", ""},
      {admin, "GET", "/api/int/v1/me", "", ""},
      {visitor, "POST", "/auth", kSignIn, "application/x-www-form-urlencoded"},
  };
  auto server_error = [](const Reply& r) { return r.error.empty() && r.status >= 500 && r.status < 600; };
  for (const Ask& a : asks) {
    const Reply r = a.b.Do(a.method, a.path, a.body, a.content_type);
    EXPECT_TRUE(server_error(r)) << a.path << ": " << r.status << " " << r.error << r.body;
  }
  // More at once than the store has sessions: each waits its turn for one,
  // and each turn is bounded.
  constexpr int kBurst = 12;
  std::vector<Reply> burst(kBurst);
  std::vector<std::thread> askers;
  for (int i = 0; i < kBurst; i++)
    askers.emplace_back([&, i] { burst[i] = Browser(console.url(), 120).Get("/api/v1/jobs"); });
  const Reply file = visitor.Get("/assets/javascripts/jquery.js");
  EXPECT_EQ(file.status, 200) << file.error;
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

INSTANTIATE_TEST_SUITE_P(Dialects, PausedStore, ::testing::ValuesIn(kDialects),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
