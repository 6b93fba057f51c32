// End-to-end tests of the built console on the two store servers: requests
// that change the same rows at the same moment in different orders (user
// links written and removed in batches by two administrators, users
// changed, explorers saved by many users) make the store break deadlocks,
// and none of them is answered 500 for it: the request whose transaction
// the store ended runs again and is answered as that run is.
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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

// One request of a burst: who sends it and what.
struct Call {
  std::string cookie;
  std::string method;
  std::string path;
  std::string body;
};

// Sends the calls at the same moment, each from a browser of its own that
// waits at the door until all are ready; the replies in the calls' order.
std::vector<Reply> AtOnce(const std::string& url, const std::vector<Call>& calls) {
  std::atomic<std::size_t> ready{0};
  std::vector<Reply> replies(calls.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < calls.size(); i++) {
    senders.emplace_back([&, i] {
      Browser b(url, 120);
      ready.fetch_add(1);
      while (ready.load() < calls.size()) std::this_thread::yield();
      const Call& c = calls[i];
      replies[i] = b.Do(c.method, c.path, c.body, "application/json", {c.cookie});
    });
  }
  for (auto& t : senders) t.join();
  return replies;
}

std::string SignIn(const std::string& url, const std::string& form) {
  const Reply in = Browser(url, 120).PostForm("/auth", form);
  EXPECT_EQ(in.status, 302) << in.error << in.body;
  return SessionCookieHeader(in);
}

// Adds `keys` to the [database] table of the console's configuration,
// before it starts.
void AddDatabaseKeys(const Console& console, const std::string& keys) {
  const fs::path file = console.dir() / "console.toml";
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::string t = text.str();
  const std::string table = "[database]\n";
  const std::size_t at = t.find(table);
  ASSERT_NE(at, std::string::npos) << t;
  t.insert(at + table.size(), keys);
  std::ofstream(file) << t;
}

class WriteConflicts : public ::testing::TestWithParam<StoreKind> {};

TEST_P(WriteConflicts, NoRequestIsAnswered500ForADeadlock) {
  constexpr int kUsers = 8;
  constexpr int kRounds = 6;
  const StoreKind& kind = GetParam();
  if (!fs::exists(kind.installed)) GTEST_SKIP() << kind.name << " is not installed";
  StoreServer store = kind.start();
  ASSERT_FALSE(store.url.empty()) << kind.name << " did not start: " << store.why;
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o = WithCluster(*cluster);
  o.db_url = store.url;
  Console console(o);
  // Enough runs that a request the store ends again and again (it may meet
  // another writer of the same burst each time) still gets through.
  ASSERT_NO_FATAL_FAILURE(AddDatabaseKeys(console, "conflict-retries = 20\nconflict-pause = \"5ms\"\n"));
  ASSERT_TRUE(console.Start());
  const std::string url = console.url();
  const std::string cluster_id = Id(*cluster);
  Browser ada(url, 120);
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(ada, *cluster));

  // A second administrator, and the users whose links and rows the two
  // change.
  const Reply bo_made = ada.PostJSON("/api/int/v1/users", json{{"first_name", "Bo"},
                                                               {"last_name", "Ng"},
                                                               {"email", "bo@example.com"},
                                                               {"password", "bo password 1"},
                                                               {"admin", true}}
                                                              .dump());
  ASSERT_EQ(bo_made.status, 201) << bo_made.body;
  std::vector<int> ids;
  for (int i = 0; i < kUsers; i++) {
    const Reply made = ada.PostJSON("/api/int/v1/users", json{{"first_name", "User"},
                                                              {"last_name", std::to_string(i)},
                                                              {"email", "user" + std::to_string(i) + "@example.com"},
                                                              {"password", "user password " + std::to_string(i)}}
                                                             .dump());
    ASSERT_EQ(made.status, 201) << made.body;
    ids.push_back(json::parse(made.body)["id"]);
  }
  const std::string ada_cookie = SignIn(url, kSignIn);
  const std::string bo_cookie = SignIn(url, "email=bo%40example.com&password=bo+password+1");
  ASSERT_FALSE(ada_cookie.empty());
  ASSERT_FALSE(bo_cookie.empty());

  std::map<int, int> statuses;  // status: how many
  int sent = 0;
  auto count = [&](const std::vector<Call>& calls, const std::vector<Reply>& replies) {
    for (std::size_t i = 0; i < replies.size(); i++) {
      statuses[static_cast<int>(replies[i].status)]++;
      sent++;
      EXPECT_TRUE(replies[i].status == 200 || replies[i].status == 201)
          << calls[i].method << " " << calls[i].path << ": " << replies[i].status << " " << replies[i].error << " "
          << replies[i].body;
    }
  };

  // The two administrators link every user to one cluster user at the same
  // moment, one in the users' order and one in reverse (each link a row of
  // its own, taken in turn), while one links one of them again through his
  // own links, the other removes the other cluster user's links, and a user
  // is renamed.
  json up = json::array(), down = json::array();
  for (int id : ids) up.push_back(json{{"user_id", id}});
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) down.push_back(json{{"user_id", *it}});
  const std::string links = "/api/int/v1/clusters/" + cluster_id + "/user_links/batch/";
  for (int round = 0; round < kRounds; round++) {
    const std::string cluster_user = round % 2 == 0 ? "ops" : "dev";
    const std::vector<Call> calls = {
        {ada_cookie, "POST", links + cluster_user, up.dump()},
        {bo_cookie, "POST", links + cluster_user, down.dump()},
        {ada_cookie, "POST", "/api/int/v1/users/" + std::to_string(ids[round % kUsers]) + "/cluster_links/batch",
         json::array({json{{"cluster_id", cluster_id}, {"cluster_user", cluster_user}}}).dump()},
        {bo_cookie, "DELETE", links + (round % 2 == 0 ? "dev" : "ops"), ""},
        {bo_cookie, "PUT", "/api/int/v1/users/" + std::to_string(ids[(round + 3) % kUsers]),
         json{{"first_name", "Round " + std::to_string(round)}}.dump()},
    };
    count(calls, AtOnce(url, calls));
  }

  // Every user saves explorers at the same moment, a few times over.
  std::vector<std::string> user_cookies;
  for (int i = 0; i < kUsers; i++) {
    user_cookies.push_back(
        SignIn(url, "email=user" + std::to_string(i) + "%40example.com&password=user+password+" + std::to_string(i)));
    ASSERT_FALSE(user_cookies.back().empty());
  }
  for (int round = 0; round < 3; round++) {
    std::vector<Call> calls;
    for (const std::string& cookie : user_cookies)
      calls.push_back({cookie, "POST", "/api/int/v1/explorers",
                       json{{"cluster_id", ""}, {"name", "view " + std::to_string(round)}, {"data", "{}"}}.dump()});
    count(calls, AtOnce(url, calls));
  }

  std::string seen;
  for (const auto& [status, n] : statuses) seen += " " + std::to_string(n) + " x " + std::to_string(status);
  EXPECT_EQ(statuses[500], 0) << "of " << sent << " requests:" << seen;
  // What the last round wrote stands: every user is linked to "dev".
  const Reply dev = ada.Get(links + "dev", "application/json");
  ASSERT_EQ(dev.status, 200) << dev.body;
  EXPECT_EQ(json::parse(dev.body).size(), static_cast<std::size_t>(kUsers)) << dev.body;
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(StoreServers, WriteConflicts, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
