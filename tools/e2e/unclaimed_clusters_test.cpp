// What clusters that register themselves cost the built console while
// nobody has claimed them: no thread and no open connection each, a bounded
// number of them, and nothing that the console's own serving or a claimed
// cluster needs.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

// The threads, open descriptors and connections to other servers of the
// process `pid`, whose own server listens on `port`.
struct Held {
  int threads = 0;
  int descriptors = 0;
  int outgoing = 0;  // established TCP connections from another port than `port`
};
Held HeldBy(pid_t pid, int port) {
  Held h;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) h.threads = std::stoi(line.substr(8));
  }
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++h.descriptors;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  // /proc/net/tcp{,6}: "sl local rem st ... inode"; state 01 is established.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st != "01" || !sockets.contains(inode)) continue;
      const int local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      if (local_port != port) ++h.outgoing;
    }
  }
  return h;
}

TEST(UnclaimedClusters, CostNoThreadOrConnectionEachAndAreKeptUpToTheirNumber) {
  constexpr int kKept = 16;
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start(fmt::format(
      "[clusters]\nmax-unclaimed-clusters = {}\nunclaimed-poll-threads = 2\nunclaimed-poll-interval = \"20ms\"\n"
      "unclaimed-poll-wait = \"20ms\"\n",
      kKept)));
  Console& console = *s.console;
  std::vector<std::unique_ptr<simcluster::Cluster>> others;
  for (int i = 0; i <= kKept; ++i) {
    others.push_back(StartCluster(1));
    ASSERT_TRUE(others.back());
  }
  // The first registration starts the shared threads; what follows is
  // counted from there.
  ASSERT_FALSE(others[0]->Register(console.url(), base::testing::kTestWaitLimit));
  const Held before = HeldBy(console.pid(), console.port());
  for (int i = 1; i < kKept; ++i) {
    base::Error err = others[i]->Register(console.url(), base::testing::kTestWaitLimit);
    ASSERT_FALSE(err) << err.Text();
  }
  const Held after = HeldBy(console.pid(), console.port());
  // One thread and a connection each used to stay for as long as the
  // console ran; now the polls share two threads and close their
  // connections, and the registrations keep none open behind them. (The
  // other descriptors the console holds belong to its own threads and to
  // the connections the registering nodes keep to it.)
  EXPECT_LE(after.threads, before.threads + 8) << before.threads << " -> " << after.threads;
  EXPECT_LE(after.outgoing, 6) << before.outgoing << " -> " << after.outgoing << "; descriptors "
                               << before.descriptors << " -> " << after.descriptors;

  // One more unclaimed cluster is refused, naming the setting; nothing is
  // stored for it.
  simcluster::Cluster& extra = *others[kKept];
  const Reply refused = Browser(console.url()).PostJSON(
      "/api/v1/products", json{{"cluster_id", Id(extra)},
                               {"node_id", "1"},
                               {"host", "http://" + extra.meta(0).addr()},
                               {"name", "meta"},
                               {"version", "1"}}
                              .dump());
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_THAT(refused.body, ::testing::HasSubstr("max-unclaimed-clusters"));
  const Reply list = s.b->Get("/api/int/v1/clusters");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("\"" + Id(extra) + "\""), std::string::npos) << list.body;

  // The claimed cluster is served as before; and once an administrator
  // links a user to one of the kept clusters, it no longer counts, so the
  // refused one registers.
  const std::string real = Id(*s.cluster);
  EXPECT_EQ(s.b->Get("/api/int/v1/clusters/" + real + "/nodes").status, 200);
  const Reply me = s.b->Get("/api/int/v1/me");
  ASSERT_EQ(me.status, 200) << me.body;
  const std::int64_t my_id = json::parse(me.body).value("id", std::int64_t{0});
  const Reply linked = s.b->PostJSON(
      "/api/int/v1/clusters/" + Id(*others[0]) + "/user_links",
      json{{"user_id", my_id}, {"cluster_id", Id(*others[0])}, {"cluster_user", "root"}}.dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  base::Error err = extra.Register(console.url(), base::testing::kTestWaitLimit);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
