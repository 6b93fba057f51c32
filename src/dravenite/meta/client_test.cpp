#include "dravenite/meta/client.h"
#include "dravenite/meta/redirect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/loopback.h"
#include "base/turn_pool.h"
#include "base/wait_test_util.h"
#include "dravenite/meta/bcrypt.h"
#include "dravenite/meta/command_refused.h"
#include "dravenite/meta/errors.h"
#include "dravenite/meta/fake_meta_node_test_util.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "http/client/reply_budget.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/services/meta/errors.h"
#include "web/server.h"

namespace dravenite::meta {
namespace {

namespace kmeta = kestrodb::services::meta;
using base::testing::Eventually;
using namespace std::chrono_literals;

using fakenode::ExpectPacedPolls;
using fakenode::ExpectSpacedPolls;
using fakenode::FakeMetaNode;

// Collects log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<base::Logger> logger() {
    return std::make_shared<base::Logger>([this](std::string_view l) {
      std::lock_guard lock(mu);
      if (l.ends_with('\n')) l.remove_suffix(1);
      lines.emplace_back(l);
    }, "[metaclient] ", false);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::shared_ptr<base::Logger> Quiet() {
  return std::make_shared<base::Logger>([](std::string_view) {}, "", false);
}

ClientOptions Fast() {
  ClientOptions o;
  o.retry_pause = 5 * base::kMillisecond;
  o.poll_pause = base::kMillisecond;
  o.poll_max_pause = 5 * base::kMillisecond;
  o.lease_pause = [](int) { return base::Duration{0}; };
  return o;
}

Data Snap(std::uint64_t index, std::uint64_t cluster_id = 7) {
  Data d;
  d.Index = index;
  d.ClusterID = cluster_id;
  return d;
}

// An address that refuses connections while `port` lives.
std::string DeadAddr(const base::RefusingLoopbackPort& port) { return "127.0.0.1:" + std::to_string(port.port()); }

TEST(MetaClient, LifecycleAndFirstSnapshot) {
  FakeMetaNode node;
  node.hold = 2 * base::testing::kTestWaitLimit;
  node.SetSnapshot(Snap(3, 42));
  auto c = NewClient(Fast());
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(c->Close());  // closed: nothing to do
  EXPECT_EQ(c->Open(), ErrServiceUnavailable);  // no addresses
  EXPECT_TRUE(c->closed());

  EXPECT_FALSE(c->SetMetaServers({node.addr()}));
  ASSERT_FALSE(c->Open());
  EXPECT_EQ(c->ClusterID(), 42u);
  EXPECT_EQ(c->index(), 3u);
  EXPECT_FALSE(c->Open());  // open: nothing to do
  EXPECT_EQ(c->Data(), node.snapshot());
  auto bytes = c->MarshalBinary();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *node.snapshot().MarshalBinary());

  // The poller now waits in a held request; Close abandons it instead of
  // waiting for the node's answer, which comes long after the limit.
  ASSERT_TRUE(Eventually([&] { return node.hits("/") >= 2; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, base::testing::kTestWaitLimit);
  EXPECT_TRUE(c->closed());
  // The cache stays; a reopened client takes a fresh first snapshot.
  EXPECT_EQ(c->ClusterID(), 42u);
  node.SetSnapshot(Snap(5, 43));
  ASSERT_FALSE(c->Open());
  EXPECT_EQ(c->ClusterID(), 43u);
}

TEST(MetaClient, OpenSkipsAFailingNodeAndLaterPollsKeepToTheNodeThatAnswered) {
  FakeMetaNode node;
  node.hold = 50ms;
  node.SetSnapshot(Snap(1));
  base::RefusingLoopbackPort refusing;
  const std::string dead = DeadAddr(refusing);
  Lines log;
  auto c = NewClient(Fast());
  c->SetLogger(log.logger());
  ASSERT_FALSE(c->SetMetaServers({dead, node.addr()}));
  ASSERT_FALSE(c->Open());
  // The poller starts before "opened client" is logged, so its own first
  // failure may come before that line.
  auto lines = log.get();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[metaclient] failure getting snapshot from " + dead + ": ")) << lines[0];
  auto opened = std::find(lines.begin(), lines.end(), "[metaclient] opened client");
  ASSERT_NE(opened, lines.end());
  for (auto l = lines.begin() + 1; l != opened; ++l)
    EXPECT_TRUE(l->starts_with("[metaclient] failure getting snapshot from " + dead + ": ")) << *l;
  // Later polls go to the node that answered, not to the dead one first.
  auto dead_lines = [&] {
    int n = 0;
    for (const auto& l : log.get()) n += l.find("from " + dead) != std::string::npos;
    return n;
  };
  const int before = dead_lines();
  for (std::uint64_t index : {2, 3}) {
    node.SetSnapshot(Snap(index));
    ASSERT_TRUE(Eventually([&] { return c->Snapshot()->Index == index; }));
  }
  EXPECT_EQ(dead_lines(), before);
  EXPECT_FALSE(c->Close());
}

TEST(MetaClient, OpenGivesUpWhenClosedOrLeftWithoutAddresses) {
  FakeMetaNode node;
  node.On("/", [](web::Request&, web::ResponseWriter& w) { w.WriteHeader(503); });
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "list emptied");
    Lines log;
    auto c = NewClient(Fast());
    c->SetLogger(log.logger());
    ASSERT_FALSE(c->SetMetaServers({node.addr()}));
    std::thread stopper([&] {
      Eventually([&] { return !log.get().empty(); });
      if (close) {
        EXPECT_FALSE(c->Close());
      } else {
        (void)c->SetMetaServers({});
      }
    });
    EXPECT_EQ(c->Open().Text(), "failed to retrieve snapshot");
    stopper.join();
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(log.get().front(), "[metaclient] failure getting snapshot from " + node.addr() +
                                     ": meta server returned non-200: 503 Service Unavailable");
  }
}

TEST(MetaClient, BadSnapshotRepliesFailTheAttempt) {
  FakeMetaNode node;
  node.hold = 20ms;
  auto c = NewClient(Fast());
  c->SetLogger(Quiet());
  ASSERT_FALSE(c->SetMetaServers({node.addr()}));
  ASSERT_FALSE(c->Open());
  struct Case {
    std::string name;
    std::function<void(web::ResponseWriter&)> reply;
    std::string error;  // expected prefix
  } cases[] = {
      {"404", [](web::ResponseWriter& w) { w.WriteHeader(404); }, "meta server returned non-200: 404 Not Found"},
      {"not a snapshot", [](web::ResponseWriter& w) { w.Write(std::string("\xff\xff\xff garbage", 12)); },
       "meta data the console could not read: decoding dinternal.ClusterData: malformed protobuf message"},
      {"bad embedded data",
       [](web::ResponseWriter& w) {
         dinternal::ClusterData m;
         m.set_data("\x0a\xff");
         m.set_maxnodeid(0);
         w.Write(m.SerializePartialAsString());
       },
       "meta data the console could not read: unable to unmarshal data"},
      {"redirect loop",
       [](web::ResponseWriter& w) {
         w.Header().Set("Location", "/");
         w.WriteHeader(302);
       },
       ""},
      {"redirect to another scheme",
       [](web::ResponseWriter& w) {
         w.Header().Set("Location", "file:///etc/passwd");
         w.WriteHeader(302);
       },
       "refused redirect to a URL with scheme \"file\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    node.On("/", [reply = tc.reply](web::Request&, web::ResponseWriter& w) { reply(w); });
    auto r = c->getSnapshot(node.addr(), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(tc.error)) << r.error().Text();
    EXPECT_EQ(r.error().Is(ErrUnreadableSnapshot), tc.error.starts_with("meta data")) << r.error().Text();
  }
  // A body over the cap fails without being kept.
  ClientOptions small = Fast();
  small.max_snapshot_bytes = 100;
  Client capped(small);
  capped.SetLogger(Quiet());
  node.On("/", nullptr);
  ASSERT_FALSE(capped.SetMetaServers({node.addr()}));
  ASSERT_FALSE(capped.Open());
  Data big = Snap(1);
  ASSERT_FALSE(big.CreateDatabase(std::string(300, 'd')));
  node.On("/", [bytes = *big.MarshalBinary()](web::Request&, web::ResponseWriter& w) { w.Write(bytes); });
  auto r = capped.getSnapshot(node.addr(), 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("larger than 100 bytes"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(capped.Close());
  EXPECT_FALSE(c->Close());
}

// Open with a time limit: a snapshot larger than the bound ends the wait at
// once with that error; one refused for want of reply budget is retried
// until the limit, which then answers with the budget's error; either way
// the client stays closed.
TEST(MetaClient, OpenWithinAnswersASnapshotBeyondTheBoundsWithTheirError) {
  FakeMetaNode node;
  Data big = Snap(1);
  ASSERT_FALSE(big.CreateDatabase(std::string(300, 'd')));
  node.SetSnapshot(big);
  ClientOptions small = Fast();
  small.max_snapshot_bytes = 100;
  Client capped(small);
  capped.SetLogger(Quiet());
  ASSERT_FALSE(capped.SetMetaServers({node.addr()}));
  base::Error err = capped.OpenWithin(60 * base::kSecond);
  EXPECT_TRUE(err.Is(http::client::kErrReplyTooLarge)) << err.Text();
  EXPECT_NE(err.Text().find("Get \"http://" + node.addr() + "?index=0\": reply body larger than 100 bytes"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(node.hits("/"), 1) << "a snapshot does not get smaller on the next try";

  const std::size_t total = http::client::ReplyBudgetTotal(), share = http::client::ReplyBudgetUnregistered();
  http::client::SetReplyBudget(total, 16);
  {
    http::client::UnregisteredScope registering;
    auto c = NewClient(Fast());
    c->SetLogger(Quiet());
    ASSERT_FALSE(c->SetMetaServers({node.addr()}));
    // Retried until the limit: more than one try more. A loaded machine
    // may fit fewer in the limit; then a longer one.
    int tries = 0;
    for (base::Duration limit = 200 * base::kMillisecond; tries <= 2 && limit <= 10 * base::kSecond; limit *= 2) {
      const int before = node.hits("/");
      err = c->OpenWithin(limit);
      EXPECT_TRUE(err.Is(http::client::kErrReplyBudget)) << err.Text();
      tries = node.hits("/") - before;
    }
    EXPECT_GT(tries, 2) << "retried until the limit";
    EXPECT_TRUE(c->Snapshot()->Databases.empty());
  }
  http::client::SetReplyBudget(total, share);
  EXPECT_EQ(http::client::ReplyBytesHeld(), 0u);
}

// A snapshot that does not decode (here a million nested groups of a field
// the meta data does not name) ends an opening at once with its error, once
// every address has answered so, and leaves the client closed; another
// address that answers readable meta data still opens it.
TEST(MetaClient, OpenWithinAnswersUnreadableMetaDataAtOnce) {
  const std::string groups = std::string(1'000'000, '\x7b') + std::string(1'000'000, '\x7c');
  FakeMetaNode bad, worse, good;
  for (FakeMetaNode* node : {&bad, &worse}) {
    node->On("/", [&](web::Request&, web::ResponseWriter& w) { w.Write(groups); });
  }
  good.SetSnapshot(Snap(1));
  Lines log;
  auto c = NewClient(Fast());
  c->SetLogger(log.logger());
  ASSERT_FALSE(c->SetMetaServers({bad.addr(), worse.addr()}));
  base::Error err = c->OpenWithin(600 * base::kSecond);
  EXPECT_TRUE(err.Is(ErrUnreadableSnapshot)) << err.Text();
  EXPECT_EQ(err.Text(), "meta data the console could not read: decoding dinternal.ClusterData: malformed protobuf message");
  EXPECT_EQ(bad.hits("/"), 1);
  EXPECT_EQ(worse.hits("/"), 1);
  EXPECT_TRUE(c->closed());
  ASSERT_FALSE(log.get().empty());
  EXPECT_EQ(log.get().front(), "[metaclient] failure getting snapshot from " + bad.addr() + ": " + err.Text());

  ASSERT_FALSE(c->SetMetaServers({bad.addr(), good.addr()}));
  EXPECT_FALSE(c->OpenWithin(600 * base::kSecond));
  EXPECT_EQ(c->Snapshot()->ClusterID, 7u);
  EXPECT_FALSE(c->Close());
}

// With a headroom, a poll reads at most twice the largest snapshot so far
// and the headroom: meta data that doubles at every step keeps loading far
// past the headroom, a reply beyond the bound fails with the figures and
// keeps the cache, and a new opening may read up to the snapshot bound.
TEST(MetaClient, PollsReadAtMostTwiceTheLargestSnapshotAndTheHeadroom) {
  FakeMetaNode node;
  node.hold = 20ms;
  Data d = Snap(1);
  node.SetSnapshot(d);
  ClientOptions o = Fast();
  o.max_snapshot_bytes = 1 << 20;
  o.snapshot_headroom_bytes = 1000;
  Client c(o);
  c.SetLogger(Quiet());
  ASSERT_FALSE(c.SetMetaServers({node.addr()}));
  ASSERT_FALSE(c.Open());
  int databases = 0;
  for (std::uint64_t index = 2; index <= 9; ++index) {
    for (int n = std::max(databases, 4); n > 0; --n)
      ASSERT_FALSE(d.CreateDatabase(fmt::format("database_{:040}", databases++)));
    d.Index = index;
    node.SetSnapshot(d);
    ASSERT_TRUE(Eventually([&] { return c.index() == index; })) << index;
  }
  const std::string largest_snapshot = *d.MarshalBinary();
  const std::size_t largest = largest_snapshot.size();
  EXPECT_GT(largest, std::size_t{16000}) << "grew far past the headroom";

  const std::string flood(3 * largest, 'x');
  node.On("/", [&flood](web::Request&, web::ResponseWriter& w) { w.Write(flood); });
  auto r = c.getSnapshot(node.addr(), 9);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::client::kErrReplyTooLarge));
  EXPECT_EQ(r.error().Text(),
            fmt::format("Get \"http://{}?index=9\": reply body larger than {} bytes: this cluster's snapshots have "
                        "been at most {} bytes, and a poll reads at most twice that and 1000 bytes more: raise "
                        "snapshot-headroom-bytes in the [clusters] table if the cluster's meta data really grew this "
                        "much",
                        node.addr(), 2 * largest + 1000, largest));
  EXPECT_EQ(c.index(), 9u);
  EXPECT_EQ(c.Snapshot()->Databases.size(), static_cast<std::size_t>(databases));

  // Opened again, the first snapshot may take the whole bound. The
  // background poll reads the flood too until the client is closed, so the
  // budget is checked once it is.
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(http::client::ReplyBytesHeld(), SnapshotKeptBytes(largest_snapshot)) << "only the cached snapshot";
  Data bigger = d;
  for (int n = 2 * databases; n > 0; --n) ASSERT_FALSE(bigger.CreateDatabase(fmt::format("more_{:040}", n)));
  bigger.Index = 10;
  ASSERT_GT(bigger.MarshalBinary()->size(), 2 * largest + 1000);
  node.On("/", nullptr);
  node.SetSnapshot(bigger);
  ASSERT_FALSE(c.Open());
  EXPECT_EQ(c.index(), 10u);
  EXPECT_FALSE(c.Close());
}

// What a cluster reads and keeps counts in the reply budget: the cached
// snapshot of a cluster nobody has claimed holds its room in the share for
// such clusters, a snapshot whose decoding that share cannot hold is refused
// with a log line naming the setting and the cache stays, and once claimed
// the cluster reads and keeps on the whole budget. Letting the snapshot go
// gives its room back.
TEST(MetaClient, SnapshotsCountInTheReplyBudgetOnTheShareOfTheirCluster) {
  const std::size_t total = http::client::ReplyBudgetTotal(), share = http::client::ReplyBudgetUnregistered();
  FakeMetaNode node;
  node.hold = 20ms;
  Data d = Snap(1);
  for (int i = 0; i < 20; i++) ASSERT_FALSE(d.CreateDatabase(fmt::format("database_{:040}", i)));
  node.SetSnapshot(d);
  const std::string small = *d.MarshalBinary();
  http::client::SetReplyBudget(total, SnapshotKeptBytes(small) + SnapshotDecodingBytes(small) + 8192);
  std::atomic<bool> unclaimed{true};
  Lines log;
  {
    Client c(Fast());
    c.SetLogger(log.logger());
    c.SetUnclaimed([&] { return unclaimed.load(); });
    ASSERT_FALSE(c.SetMetaServers({node.addr()}));
    ASSERT_FALSE(c.Open());
    EXPECT_TRUE(Eventually([&] { return http::client::UnregisteredReplyBytesHeld() == SnapshotKeptBytes(small); }))
        << http::client::UnregisteredReplyBytesHeld();

    Data big = d;
    for (int i = 0; i < 60; i++) ASSERT_FALSE(big.CreateDatabase(fmt::format("more_{:040}", i)));
    big.Index = 2;
    node.SetSnapshot(big);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& l : log.get())
        if (l.find("failure getting snapshot") != std::string::npos &&
            l.find("raise max-unregistered-reply-bytes in the [clusters] table") != std::string::npos)
          return true;
      return false;
    }));
    EXPECT_EQ(c.index(), 1u) << "the cached snapshot stays";

    unclaimed = false;
    ASSERT_TRUE(Eventually([&] { return c.index() == 2; }));
    const std::size_t kept = SnapshotKeptBytes(*big.MarshalBinary());
    EXPECT_TRUE(Eventually([&] {
      return http::client::UnregisteredReplyBytesHeld() == 0 && http::client::ReplyBytesHeld() == kept;
    })) << http::client::ReplyBytesHeld();
    EXPECT_FALSE(c.Close());
  }
  EXPECT_EQ(http::client::ReplyBytesHeld(), 0u);
  http::client::SetReplyBudget(total, share);
}

// A refused snapshot says which setting to raise: the snapshot bound, the
// growth a poll allows, the whole budget for a claimed cluster, the share
// for one nobody has claimed.
TEST(MetaClient, ARefusedSnapshotNamesTheSettingToRaise) {
  const std::size_t total = http::client::ReplyBudgetTotal(), share = http::client::ReplyBudgetUnregistered();
  FakeMetaNode node;
  node.hold = 20ms;
  Data d = Snap(1);
  for (int i = 0; i < 20; i++) ASSERT_FALSE(d.CreateDatabase(fmt::format("database_{:040}", i)));
  node.SetSnapshot(d);
  const std::string snapshot = *d.MarshalBinary();
  struct Case {
    const char* name;
    std::size_t max_snapshot, headroom, total, share;
    bool unclaimed;
    const char* setting;
  } cases[] = {
      {"beyond the snapshot bound", 100, 0, total, share, false, "raise max-snapshot-bytes"},
      {"beyond a poll's growth", 1 << 20, 1, total, share, false, "raise snapshot-headroom-bytes"},
      {"beyond the budget", 1 << 20, 0, SnapshotDecodingBytes(snapshot) - 1, share, false,
       "raise max-buffered-reply-bytes"},
      {"beyond the share", 1 << 20, 0, total, SnapshotDecodingBytes(snapshot) - 1, true,
       "raise max-unregistered-reply-bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClientOptions o = Fast();
    o.max_snapshot_bytes = k.max_snapshot;
    o.snapshot_headroom_bytes = k.headroom;
    Client c(o);
    c.SetLogger(Quiet());
    c.SetUnclaimed([&] { return k.unclaimed; });
    ASSERT_FALSE(c.SetMetaServers({node.addr()}));
    base::Error err;
    if (k.max_snapshot < snapshot.size()) {
      err = c.OpenWithin(60 * base::kSecond);  // a snapshot too large ends the attempts at once
    } else {
      ASSERT_FALSE(c.Open());
      if (k.headroom != 0) {
        Data grown = d;
        for (int i = 0; i < 60; i++) ASSERT_FALSE(grown.CreateDatabase(fmt::format("more_{:040}", i)));
        grown.Index = 2;
        node.SetSnapshot(grown);
      }
      http::client::SetReplyBudget(k.total, k.share);
      auto r = c.getSnapshot(node.addr(), 0);
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_TRUE(err.Is(http::client::kErrReplyBound)) << err.Text();
    EXPECT_NE(err.Text().find(k.setting), std::string::npos) << err.Text();
    EXPECT_FALSE(c.Close());
    http::client::SetReplyBudget(total, share);
    node.SetSnapshot(d);
  }
}

TEST(MetaClient, PollingAdoptsMetaNodesAndWakesWaitersOnlyWhenTheIndexGrows) {
  FakeMetaNode node;
  node.SetSnapshot(Snap(10));
  auto c = NewClient(Fast());
  c->SetLogger(Quiet());
  ASSERT_FALSE(c->SetMetaServers({node.addr()}));
  ASSERT_FALSE(c->Open());
  EXPECT_EQ(c->MetaServers(), std::vector<std::string>{node.addr()});  // no meta nodes listed: kept

  auto changed = c->WaitForDataChanged();
  // A lower index replaces the cache but wakes nobody.
  Data lower = Snap(9, 99);
  node.SetSnapshot(lower);
  ASSERT_TRUE(Eventually([&] { return c->ClusterID() == 99; }));
  EXPECT_FALSE(changed->IsSet());

  // A higher index wakes; the node list is adopted in snapshot order.
  Data higher = Snap(11, 99);
  ASSERT_FALSE(higher.CreateMetaNode(node.addr(), "127.0.0.1:1"));
  ASSERT_FALSE(higher.CreateMetaNode("127.0.0.1:2", "127.0.0.1:3"));
  node.SetSnapshot(higher);
  EXPECT_TRUE(changed->WaitFor(base::testing::kTestWaitDuration));
  EXPECT_FALSE(c->WaitForDataChanged()->IsSet());  // a fresh signal
  ASSERT_TRUE(Eventually([&] { return c->MetaServers().size() == 2; }));
  EXPECT_EQ(c->MetaServers(), (std::vector<std::string>{node.addr(), "127.0.0.1:2"}));
  EXPECT_FALSE(c->Close());
}

// Clusters nobody has claimed share a few threads: an unclaimed client
// keeps no polling thread of its own, follows its cluster's changes on the
// pool, goes back to a long poll of its own once claimed and joins the pool
// again when the claim ends.
TEST(MetaClient, UnclaimedClientsPollOnTheSharedThreadsAndLeaveThemWhenClaimed) {
  base::TurnPool pool(1);
  std::vector<std::unique_ptr<FakeMetaNode>> nodes;
  std::vector<std::unique_ptr<Client>> clients;
  std::atomic<bool> unclaimed{true};
  ClientOptions o = Fast();
  o.shared_polls = &pool;
  o.shared_poll_interval = base::kMillisecond;
  o.shared_poll_wait = base::kSecond;  // the nodes hold each poll longer: no change
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(std::make_unique<FakeMetaNode>());
    nodes.back()->SetSnapshot(Snap(3, 100 + i));
    auto c = NewClient(o);
    c->SetLogger(Quiet());
    c->SetUnclaimed([&] { return unclaimed.load(); });
    ASSERT_FALSE(c->SetMetaServers({nodes.back()->addr()}));
    ASSERT_FALSE(c->Open());
    EXPECT_TRUE(c->PollsShared());
    clients.push_back(std::move(c));
  }
  EXPECT_EQ(pool.Size(), 4u);
  EXPECT_EQ(pool.Started(), 1u);  // four clusters, one thread
  // A change of one cluster reaches its client through the pool.
  auto changed = clients[3]->WaitForDataChanged();
  nodes[3]->SetSnapshot(Snap(4, 103));
  EXPECT_TRUE(changed->WaitFor(base::testing::kTestWaitDuration));
  EXPECT_EQ(clients[3]->index(), 4u);

  // Claimed: each goes over to a long poll of its own at its next turn.
  unclaimed = false;
  for (auto& c : clients) c->WakePoll();
  ASSERT_TRUE(Eventually([&] { return pool.Size() == 0; }));
  changed = clients[2]->WaitForDataChanged();
  nodes[2]->SetSnapshot(Snap(9, 102));
  EXPECT_TRUE(changed->WaitFor(base::testing::kTestWaitDuration));

  // Unclaimed again: back to the pool before the next long poll.
  unclaimed = true;
  for (auto& n : nodes) n->SetSnapshot(Snap(20, 1));  // ends the polls held now
  ASSERT_TRUE(Eventually([&] { return pool.Size() == 4; }));
  // Closing takes a client out of the pool for good.
  for (auto& c : clients) EXPECT_FALSE(c->Close());
  EXPECT_EQ(pool.Size(), 0u);
  for (auto& c : clients) EXPECT_FALSE(c->PollsShared());
}

// A node that stopped answering is polled ever more rarely, and no poll
// keeps its connection afterwards.
TEST(MetaClient, ASharedPollOfANodeThatStoppedAnsweringBacksOff) {
  base::TurnPool pool(1);
  FakeMetaNode node;
  node.SetSnapshot(Snap(3, 7));
  std::atomic<int> refusals{0};
  ClientOptions o = Fast();
  o.shared_polls = &pool;
  o.shared_poll_interval = base::kMillisecond;
  o.shared_poll_wait = base::testing::kTestWaitDuration;
  o.shared_poll_max_interval = base::testing::kTestWaitDuration;  // beyond the test
  auto c = NewClient(o);
  c->SetLogger(Quiet());
  c->SetUnclaimed([] { return true; });
  ASSERT_FALSE(c->SetMetaServers({node.addr()}));
  ASSERT_FALSE(c->Open());
  node.On("/", [&](web::Request&, web::ResponseWriter& w) {
    ++refusals;
    w.WriteHeader(503);
  });
  // The pauses double from 1 ms: the ~16th failure waits beyond the test.
  ASSERT_TRUE(Eventually([&] { return refusals.load() >= 10; }));
  const int seen = refusals.load();
  EXPECT_LT(seen, 40);
  EXPECT_TRUE(c->PollsShared());
  EXPECT_EQ(c->index(), 3u);  // the cached meta data stays
  EXPECT_FALSE(c->Close());
}

TEST(MetaClient, LoginCacheKeepsOnlyUsersWhoseHashIsUnchanged) {
  FakeMetaNode node;
  Data d = Snap(1);
  ASSERT_FALSE(d.CreateUser("alice", "h-a", std::nullopt));
  ASSERT_FALSE(d.CreateUser("bob", "h-b", std::nullopt));
  ASSERT_FALSE(d.CreateUser("carol", "h-c", std::nullopt));
  node.SetSnapshot(d);
  auto c = NewClient(Fast());
  ASSERT_FALSE(c->SetMetaServers({node.addr()}));
  ASSERT_FALSE(c->Open());
  c->setAuthUser("alice", authUser{.bhash = "h-a", .salt = "", .hash = ""});
  c->setAuthUser("bob", authUser{.bhash = "h-b", .salt = "", .hash = ""});
  c->setAuthUser("carol", authUser{.bhash = "h-c", .salt = "", .hash = ""});
  Data next = Snap(2);
  ASSERT_FALSE(next.CreateUser("alice", "h-a", std::nullopt));
  ASSERT_FALSE(next.CreateUser("bob", "h-b2", std::nullopt));  // password changed
  node.SetSnapshot(next);                                      // carol gone
  ASSERT_TRUE(Eventually([&] { return c->index() == 2; }));
  ASSERT_TRUE(Eventually([&] { return c->authCache().size() == 1; }));
  EXPECT_TRUE(c->authCache().contains("alice"));
  EXPECT_FALSE(c->Close());
}

TEST(MetaClient, StateFile) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("mclient-" + std::to_string(::getpid()) + "-" + std::to_string(base::FreeLoopbackPort()));
  std::filesystem::remove_all(dir);
  auto read = [&] {
    std::ifstream in(dir / "sub" / "client.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto c = NewClient(Fast());
  ASSERT_FALSE(c->SetMetaServers({"a:1"}));
  EXPECT_FALSE(c->SetPath((dir / "sub").string()));  // no file: list kept
  EXPECT_EQ(c->MetaServers(), std::vector<std::string>{"a:1"});
  ASSERT_FALSE(c->SetMetaServers({"a:1", "b:\"2"}));
  EXPECT_EQ(read(), "{\"MetaServers\":[\"a:1\",\"b:\\\"2\"]}\n");
  auto other = NewClient(Fast());
  EXPECT_FALSE(other->SetPath((dir / "sub").string()));
  EXPECT_EQ(other->MetaServers(), (std::vector<std::string>{"a:1", "b:\"2"}));

  EXPECT_FALSE(c->Leave());
  EXPECT_EQ(read(), "{\"MetaServers\":null}\n");
  EXPECT_EQ(c->MetaServers().size(), 2u);  // memory unchanged
  EXPECT_FALSE(other->SetPath((dir / "sub").string()));
  EXPECT_TRUE(other->MetaServers().empty());
  EXPECT_EQ(other->Open(), ErrServiceUnavailable);

  // A file that is no state record is an error and keeps the list.
  { std::ofstream(dir / "sub" / "client.json") << "{not json"; }
  EXPECT_TRUE(c->SetPath((dir / "sub").string()));
  EXPECT_EQ(c->MetaServers().size(), 2u);
  std::filesystem::remove_all(dir);
}

// An open client on `node`, logging nowhere.
std::unique_ptr<Client> OpenOn(FakeMetaNode& node, std::vector<std::string> servers = {}) {
  auto c = NewClient(Fast());
  c->SetLogger(Quiet());
  if (servers.empty()) servers = {node.addr()};
  EXPECT_FALSE(c->SetMetaServers(servers));
  EXPECT_FALSE(c->Open());
  return c;
}

std::string Reply(bool ok, std::string error, std::optional<std::uint64_t> index) {
  dinternal::Response r;
  r.set_ok(ok);
  if (!error.empty()) r.set_error(error);
  if (index) r.set_index(*index);
  return r.SerializePartialAsString();
}

// A command reply holding an index but not the required OK.
std::string NoOK(std::uint64_t index) {
  dinternal::Response r;
  r.set_index(index);
  return r.SerializePartialAsString();
}

TEST(MetaClientRedirects, OnlyToHttpOrHttpsAndNeverDownFromHttps) {
  struct Case {
    std::string from, location, want;  // want empty: refused
  };
  const std::vector<Case> cases = {
      {"http://m1:8091/?index=3", "http://m2:8091/?index=3", "http://m2:8091/?index=3"},
      {"http://m1:8091/execute", "https://m2:8091/execute", "https://m2:8091/execute"},
      {"https://m1:8091/execute", "HTTPS://m2:8091/execute", "HTTPS://m2:8091/execute"},
      {"https://m1:8091/a/b", "/c", "https://m1:8091/c"},
      {"https://m1:8091/a/b", "c?x=1", "https://m1:8091/a/c?x=1"},
      {"https://m1:8091/", "//m2:8091/x", "https://m2:8091/x"},
      {"https://m1:8091/execute", "http://m2:8091/execute", ""},
      {"https://m1:8091/execute", "HTTP://m2:8091/execute", ""},
      {"http://m1:8091/", "ftp://m2/x", ""},
      {"http://m1:8091/", "file:///etc/passwd", ""},
      {"http://m1:8091/", "gopher://m2:70/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    auto got = RedirectTarget(c.from, c.location);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().Text().starts_with("refused redirect")) << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MetaClient, SnapshotRequestsCarryNoHeaderOfTheClientsOwn) {
  FakeMetaNode node;
  node.SetSnapshot(Snap(1));
  std::mutex mu;
  std::vector<std::string> seen;
  node.On("/", [&](web::Request& r, web::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::string(r.header.Get("Accept")) + "|" + std::string(r.header.Get("Content-Type")));
    }
    auto bytes = Snap(1).MarshalBinary();
    w.Write(*bytes);
  });
  auto c = OpenOn(node);
  EXPECT_FALSE(c->Close());
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s, "*/*|");  // the library's own Accept only
}

TEST(MetaClientExec, CreateDatabaseWaitsForTheCacheAndFollowsARedirect) {
  FakeMetaNode leader;
  FakeMetaNode follower;
  follower.hold = 20ms;
  leader.SetSnapshot(Snap(1));
  follower.SetSnapshot(Snap(1));
  // A follower sends snapshot reads and commands to the leader.
  follower.On("/", [&](web::Request& req, web::ResponseWriter& w) {
    w.Header().Set("Location", "http://" + leader.addr() + "/?" + req.raw_query);
    w.WriteHeader(307);
  });
  follower.On("/execute", [&](web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Location", "http://" + leader.addr() + "/execute");
    w.WriteHeader(307);
  });
  auto c = OpenOn(leader, {follower.addr(), leader.addr()});
  kmeta::RetentionPolicyInfo spec;
  spec.Name = "week";
  spec.ReplicaN = 2;
  spec.Duration = 168 * base::kHour;
  auto db = c->CreateDatabaseWithRetentionPolicy("metrics", spec);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE(db->has_value());  // read from the refreshed cache
  EXPECT_EQ((*db)->Name, "metrics");
  ASSERT_NE((*db)->RetentionPolicy("week"), nullptr);
  EXPECT_EQ((*db)->RetentionPolicy("week")->ReplicaN, 2);
  EXPECT_EQ(follower.hits("/execute"), 1);
  EXPECT_EQ(leader.hits("/execute"), 1);
  ASSERT_EQ(c->Databases()->size(), 1u);

  // The same again: answered from the cache, no command.
  ASSERT_TRUE(c->CreateDatabaseWithRetentionPolicy("metrics", spec));
  EXPECT_EQ(leader.hits("/execute"), 1);
  // A different policy of that name conflicts; a too-short duration fails
  // first, even for an existing database.
  spec.ReplicaN = 3;
  auto conflict = c->CreateDatabaseWithRetentionPolicy("metrics", spec);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), kmeta::ErrRetentionPolicyConflict);
  spec.Duration = 59 * base::kMinute;
  auto too_low = c->CreateDatabaseWithRetentionPolicy("metrics", spec);
  ASSERT_FALSE(too_low);
  EXPECT_EQ(too_low.error(), kmeta::ErrRetentionPolicyDurationTooLow);
  EXPECT_EQ(leader.hits("/execute"), 1);

  // CreateDatabase sends the name only; DropDatabase removes it.
  auto plain = c->CreateDatabase("logs");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->has_value());
  EXPECT_TRUE((*plain)->RetentionPolicies.empty());
  EXPECT_EQ(c->Databases()->size(), 2u);
  auto held = c->Databases();  // a reader keeps its list across changes
  EXPECT_FALSE(c->DropDatabase("logs"));
  EXPECT_FALSE(c->Database("logs"));
  EXPECT_EQ(held->size(), 2u);
  EXPECT_FALSE(c->Close());
}

TEST(MetaClientExec, RepliesAndRetries) {
  FakeMetaNode a;
  FakeMetaNode b;
  a.SetSnapshot(Snap(1));
  a.hold = b.hold = 20ms;
  auto c = OpenOn(a, {a.addr(), b.addr()});
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DropDatabaseCommand);
  cmd.MutableExtension(dinternal::DropDatabaseCommand::command)->set_name("x");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // empty: success
    int hits;           // attempts on a + b
  } cases[] = {
      {"refusal is not retried", Reply(false, "database not found", 5), 200, "database not found", 1},
      {"OK false without error is success", Reply(false, "", std::nullopt), 200, "", 1},
      {"index 0 returns at once", Reply(true, "", 0), 200, "", 1},
      {"index already reached", Reply(true, "", 1), 200, "", 1},
      {"status other than 200 is retried 11 times", "oops", 500,
       "meta service returned 500 Internal Server Error", 11},
      {"undecodable reply is retried", "\xff\xff", 200, "", 11},
      {"reply without OK is undecodable", NoOK(7), 200, "decoding dinternal.Response: required field missing: OK", 11},
      {"empty reply is undecodable", "", 200, "decoding dinternal.Response: required field missing: OK", 11},
      {"redirect elsewhere than http(s) is refused", "", 307,
       "refused redirect to a URL with scheme \"ftp\": only http and https are followed", 11},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = a.hits("/execute") + b.hits("/execute");
    const int before_a = a.hits("/execute");
    for (auto* n : {&a, &b}) {
      n->On("/execute", [&](web::Request&, web::ResponseWriter& w) {
        if (tc.status == 307) w.Header().Set("Location", "ftp://" + a.addr() + "/execute");
        w.WriteHeader(tc.status);
        w.Write(tc.body);
      });
    }
    base::Error err = c->retryUntilExec(cmd);
    const int hits = a.hits("/execute") + b.hits("/execute") - before;
    EXPECT_EQ(hits, tc.hits);
    if (tc.error.empty() && tc.hits == 1) {
      EXPECT_FALSE(err) << err.Text();
    } else if (!tc.error.empty()) {
      EXPECT_EQ(err.Text(), tc.error);
    } else {
      EXPECT_TRUE(err);
    }
    // Only the meta service's own refusal says so; failures to reach it or
    // to read its reply do not.
    EXPECT_EQ(err.Is(ErrCommandRefused), err && tc.hits == 1) << err.Text();
    if (tc.hits == 11) {
      EXPECT_EQ(a.hits("/execute") - before_a, 6);  // alternating from the first
    }
  }

  // Both nodes down: 11 transport failures, then the last one.
  Client down(Fast());
  down.SetLogger(Quiet());
  ASSERT_FALSE(down.SetMetaServers({a.addr()}));
  ASSERT_FALSE(down.Open());
  base::RefusingLoopbackPort refusing1, refusing2;
  ASSERT_FALSE(down.SetMetaServers({DeadAddr(refusing1), DeadAddr(refusing2)}));
  base::Error err = down.retryUntilExec(cmd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("/execute"), std::string::npos) << err.Text();

  // A closed client sends nothing.
  EXPECT_FALSE(down.Close());
  EXPECT_EQ(down.retryUntilExec(cmd), ErrServiceUnavailable);
  auto user = down.tryHTTP("POST", "user", "{}");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), ErrServiceUnavailable);
}

TEST(MetaClientExec, WaitForIndexEndsWhenTheClientCloses) {
  FakeMetaNode node;
  node.SetSnapshot(Snap(1));
  auto c = OpenOn(node);
  EXPECT_FALSE(c->waitForIndex(0));
  EXPECT_FALSE(c->waitForIndex(1));
  base::Error got;
  auto changed = c->WaitForDataChanged();
  std::thread waiter([&] { got = c->waitForIndex(100); });
  // The waiter holds the change signal once it is past its checks and
  // about to wait on it: Close must wake it.
  EXPECT_TRUE(Eventually([&] { return changed.use_count() > 2; }));
  EXPECT_FALSE(c->Close());
  waiter.join();
  EXPECT_EQ(got, ErrServiceUnavailable);
}

// A node that takes a command at an index its meta data never reaches: the
// command's wait ends at the call's deadline (the client's own limit, or
// the calling thread's call deadline when sooner), whether the cluster is
// followed by a long poll of its own or on the shared threads, and fails
// as a call that ran out of time. The deadline covers the command's own
// exchange too: when a loaded machine let that run out before the node's
// answer came, the case is run again with twice the time.
TEST(MetaClientExec, AWaitForAnIndexThatNeverComesEndsAtTheCallsDeadline) {
  base::TurnPool pool(1);
  struct Case {
    std::string name;
    bool shared;
    bool own_limit;  // else the thread's call deadline, with an hour for the client's own
  } cases[] = {
      {"claimed, the client's limit", false, true},
      {"unclaimed, the client's limit", true, true},
      {"claimed, the thread's call deadline", false, false},
      {"unclaimed, the thread's call deadline", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (base::Duration limit = 200 * base::kMillisecond;; limit *= 2) {
      FakeMetaNode node;
      node.SetSnapshot(Snap(1));
      node.On("/execute", [](web::Request&, web::ResponseWriter& w) { w.Write(Reply(true, "", 5)); });
      ClientOptions o = Fast();
      o.command_timeout = tc.own_limit ? limit : base::kHour;
      if (tc.shared) {
        o.shared_polls = &pool;
        o.shared_poll_interval = base::kHour;  // only the command's own asking polls
      }
      auto c = NewClient(o);
      c->SetLogger(Quiet());
      c->SetUnclaimed([&] { return tc.shared; });
      ASSERT_FALSE(c->SetMetaServers({node.addr()}));
      ASSERT_FALSE(c->Open());
      EXPECT_EQ(c->PollsShared(), tc.shared);
      std::optional<http::client::CallDeadline> call;
      if (!tc.own_limit) call.emplace(std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit));
      auto made = c->CreateDatabase("metrics");
      call.reset();
      ASSERT_FALSE(made);
      const bool waited = made.error().Text().find("index 5") != std::string::npos;
      if (!waited && made.error().Is(http::client::kErrTimeout) && limit < base::testing::kTestWaitDuration) {
        EXPECT_FALSE(c->Close());
        continue;  // the command's own exchange ran out of the time
      }
      EXPECT_TRUE(made.error().Is(ErrCommandTimeout())) << made.error().Text();
      EXPECT_TRUE(made.error().Is(http::client::kErrTimeout)) << made.error().Text();
      EXPECT_TRUE(waited) << made.error().Text();
      EXPECT_EQ(node.hits("/execute"), 1);
      // The command asked for the poll that would bring its change.
      EXPECT_TRUE(Eventually([&] { return node.hits("/") >= 2; }));
      EXPECT_FALSE(c->Close());
      break;
    }
  }
}

// Requests to a node that does not answer in time end by the call's
// deadline too, with the last attempt's failure told.
TEST(MetaClientExec, RetriesEndAtTheCallsDeadline) {
  base::RefusingLoopbackPort refusing;
  FakeMetaNode node;
  node.SetSnapshot(Snap(1));
  ClientOptions o = Fast();
  o.retry_pause = base::kHour;  // only the deadline ends the first pause
  o.command_timeout = 100 * base::kMillisecond;
  auto c = NewClient(o);
  c->SetLogger(Quiet());
  ASSERT_FALSE(c->SetMetaServers({node.addr()}));
  ASSERT_FALSE(c->Open());
  ASSERT_FALSE(c->SetMetaServers({DeadAddr(refusing)}));
  base::Error err = c->DropDatabase("x");
  EXPECT_TRUE(err.Is(ErrCommandTimeout())) << err.Text();
  EXPECT_NE(err.Text().find("the last attempt"), std::string::npos) << err.Text();
  auto user = c->tryHTTP("POST", "user", "{}");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Is(http::client::kErrTimeout)) << user.error().Text();
  auto joined = c->JoinMetaServer("127.0.0.1:1", "127.0.0.1:2");
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().Is(http::client::kErrTimeout)) << joined.error().Text();
  EXPECT_FALSE(c->Close());
}

// A reply that does not decode fails with the decoder's words, which
// unwrap to the console's own for a client.
TEST(MetaClientExec, AnUndecodableReplyUnwrapsToTheConsolesOwnWords) {
  FakeMetaNode node;
  node.SetSnapshot(Snap(1));
  node.On("/execute", [](web::Request&, web::ResponseWriter& w) { w.Write("{}"); });
  auto c = OpenOn(node);
  auto made = c->CreateDatabase("metrics");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(ErrUnreadableReply)) << made.error().Text();
  EXPECT_NE(made.error().Text().find("decoding dinternal.Response"), std::string::npos) << made.error().Text();
  EXPECT_EQ(ErrUnreadableReply.Text(), "the cluster answered with something the console could not read");
  EXPECT_TRUE(ErrUnreadableSnapshot.Is(ErrUnreadableReply));
  node.On("/join", [](web::Request&, web::ResponseWriter& w) { w.Write("[1,2"); });
  auto joined = c->JoinMetaServer("127.0.0.1:1", "127.0.0.1:2");
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().Is(ErrUnreadableReply)) << joined.error().Text();
  EXPECT_FALSE(c->Close());
}

// A node that answers every poll at once with nothing new, or fails every
// poll at once, is asked again only after a pause that doubles while it
// goes on; a poll the console asks for (a command waiting for its change)
// is still made soon, and a real change is followed by the next poll at
// once.
TEST(MetaClient, PollsThatBringNothingNewArePaced) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing polls" : "polls with nothing new");
    FakeMetaNode node;
    node.hold = 0ms;  // every poll answered at once
    node.SetSnapshot(Snap(1));
    std::atomic<int> polls{0};
    std::atomic<bool> fail{false};
    node.On("/", [&](web::Request& r, web::ResponseWriter& w) {
      ++polls;
      if (fail.load()) {
        w.WriteHeader(503);
        return;
      }
      w.Write(*node.snapshot().MarshalBinary());
      (void)r;
    });
    ClientOptions o = Fast();
    o.poll_pause = 100 * base::kMillisecond;
    o.poll_max_pause = base::kHour;
    auto c = NewClient(o);
    c->SetLogger(Quiet());
    ASSERT_FALSE(c->SetMetaServers({node.addr()}));
    ASSERT_FALSE(c->Open());
    fail = failing;
    // Pauses of 100, 200, 400, 800 ms between five polls in a row.
    ExpectPacedPolls(node, o.poll_pause, o.poll_max_pause);

    // Asked for (a command waits for its change): polled within poll_pause
    // of the last poll, whatever the pause had grown to.
    fail = false;
    auto changed = c->WaitForDataChanged();
    node.SetSnapshot(Snap(2));
    c->WakePoll();
    EXPECT_TRUE(changed->WaitFor(base::testing::kTestWaitDuration));
    // A real change: the next poll goes out at once, and then the pauses
    // start again from poll_pause.
    const int after_change = polls.load();
    ASSERT_TRUE(Eventually([&] { return polls.load() >= after_change + 3; }));
    EXPECT_FALSE(c->Close());
  }
}

// On the shared threads, a poll asked for again and again keeps poll_pause
// between two polls of one cluster: each woken turn runs and polls nothing.
TEST(MetaClient, ASharedPollAskedForAgainAndAgainKeepsItsSpacing) {
  base::TurnPool pool(1);
  FakeMetaNode node;
  node.hold = 0ms;
  node.SetSnapshot(Snap(1));
  ClientOptions o = Fast();
  o.shared_polls = &pool;
  o.shared_poll_interval = base::kHour;
  o.poll_pause = base::kHour;
  auto c = NewClient(o);
  c->SetLogger(Quiet());
  c->SetUnclaimed([] { return true; });
  ASSERT_FALSE(c->SetMetaServers({node.addr()}));
  ASSERT_FALSE(c->Open());
  ASSERT_TRUE(c->PollsShared());
  const int opened = node.hits("/");
  c->WakePoll();
  ASSERT_TRUE(Eventually([&] { return node.hits("/") == opened + 1; }));
  // A turn of another key woken after the cluster's runs after it on the
  // pool's one thread (woken turns run in the order they were woken): once
  // that one has run, so has the cluster's.
  const int marker = 0;
  std::atomic<int> marks{0};
  for (int i = 1; i <= 5; ++i) {
    c->WakePoll();
    pool.Add(&marker, base::kHour, [&]() -> std::optional<base::Duration> {
      ++marks;
      return std::nullopt;
    });
    pool.Wake(&marker);
    ASSERT_TRUE(Eventually([&] { return marks.load() == i; }));
    EXPECT_EQ(node.hits("/"), opened + 1) << "woken " << i << " times after the poll";
  }
  EXPECT_FALSE(c->Close());
}

// A node that answers every poll at once with an index one higher is
// polled at most once per poll_min_interval (or poll_pause, when that is
// shorter), whatever the console asks meanwhile (WakePoll again and again)
// and wherever the polls run: on the polling thread, or taking turns with
// the shared pool while the cluster is claimed and unclaimed by turns.
TEST(MetaClient, ANodeThatAnswersEveryPollAtOnceWithAHigherIndexIsPolledAtMostOncePerMinInterval) {
  struct Case {
    const char* name;
    base::Duration pause, min_interval;
    bool flip_claim;
  };
  for (const Case& tc : {Case{"polling thread", base::kHour, 50 * base::kMillisecond, false},
                         Case{"poll_pause below the interval", 50 * base::kMillisecond, base::kHour, false},
                         Case{"claimed and unclaimed by turns", 50 * base::kMillisecond, 50 * base::kMillisecond,
                              true}}) {
    SCOPED_TRACE(tc.name);
    std::atomic<std::uint64_t> index{1};
    std::atomic<bool> unclaimed{false};
    base::TurnPool pool(2);
    FakeMetaNode node;
    node.SetSnapshot(Snap(1));
    node.On("/", [&](web::Request&, web::ResponseWriter& w) {
      Data d = node.snapshot();
      d.Index = ++index;
      if (tc.flip_claim) unclaimed = !unclaimed.load();
      w.Write(*d.MarshalBinary());
    });
    ClientOptions o = Fast();
    o.poll_pause = tc.pause;
    o.poll_max_pause = base::kHour;
    o.poll_min_interval = tc.min_interval;
    o.shared_polls = &pool;
    o.shared_poll_interval = base::kMillisecond;
    auto c = NewClient(o);
    c->SetLogger(Quiet());
    c->SetUnclaimed([&] { return unclaimed.load(); });
    ASSERT_FALSE(c->SetMetaServers({node.addr()}));
    ASSERT_FALSE(c->Open());
    std::atomic<bool> stop{false};
    std::thread waker([&] {
      while (!stop.load()) {
        c->WakePoll();
        std::this_thread::sleep_for(1ms);
      }
    });
    constexpr std::size_t kPolls = 10;
    const bool polled = Eventually([&] { return node.polls().size() >= kPolls; });
    stop = true;
    waker.join();
    EXPECT_FALSE(c->Close());
    ASSERT_TRUE(polled);
    auto polls = node.polls();
    // Each poll brought its higher index to the cache.
    EXPECT_GE(c->index(), polls.size());
    polls.resize(kPolls);
    ExpectSpacedPolls(polls, std::min(tc.min_interval, tc.pause));
  }
}

TEST(MetaClientExec, UserRequestsPingAndLeases) {
  FakeMetaNode node;
  node.hold = 20ms;
  auto c = OpenOn(node);

  // "/user": a refusal carries status line and body and is not retried; a
  // redirect is followed.
  node.On("/user", [](web::Request&, web::ResponseWriter& w) {
    w.WriteHeader(400);
    w.Write("user exists");
  });
  auto r = c->tryHTTP("POST", "user", R"({"action":"create"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "meta service returned 400 Bad Request: user exists");
  EXPECT_EQ(node.hits("/user"), 1);
  EXPECT_EQ(node.last_body("/user"), R"({"action":"create"})");
  node.On("/user", [&](web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Location", "http://" + node.addr() + "/user2");
    w.WriteHeader(307);
  });
  node.On("/user2", [](web::Request& req, web::ResponseWriter& w) { w.Write("ok:" + req.body); });
  r = c->tryHTTP("POST", "user", "b");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "ok:b");

  // Ping: one request to the first node; a failure's body is the error.
  node.On("/ping", [](web::Request& req, web::ResponseWriter& w) {
    if (req.raw_query == "all=true") {
      w.WriteHeader(503);
      w.Write("node 2 down");
    }
  });
  EXPECT_FALSE(c->Ping(false));
  EXPECT_EQ(c->Ping(true).Text(), "node 2 down");

  // Leases by status.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, R"({"name":"l","expiration":"2026-01-01T00:00:00Z","owner":3})", ""},
      {409, R"({"name":"l","expiration":"2026-01-02T00:00:00Z","owner":9})", "another node owns the lease"},
      {400, "bad name", "meta service: bad name"},
      {500, "", "meta service internal error"},
      {503, "", "meta service unavailable"},
      {418, "", "unrecognized meta service error"},
      {200, "not json", ""},
  };
  c->setNodeID(3);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    std::string query;
    node.On("/lease", [&](web::Request& req, web::ResponseWriter& w) {
      query = req.raw_query;
      w.WriteHeader(tc.status);
      w.Write(tc.body);
    });
    Lease holder;
    auto l = c->acquireLease("l", &holder);
    EXPECT_EQ(query, "name=l&node_id=3");
    if (tc.status == 200 && tc.error.empty() && tc.body != "not json") {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ(l->Owner, 3u);
      EXPECT_EQ(l->Expiration, kmeta::Time::Date(2026, 1, 1));
    } else {
      ASSERT_FALSE(l);
      EXPECT_TRUE(l.error().Text().starts_with(tc.error)) << l.error().Text();
    }
    if (tc.status == 409) {
      EXPECT_EQ(holder.Owner, 9u);
    }
  }
  // AcquireLease retries an unavailable service, at most 10 tries.
  node.On("/lease", [](web::Request&, web::ResponseWriter& w) { w.WriteHeader(503); });
  const int before = node.hits("/lease");
  auto l = c->AcquireLease("l");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), ErrServiceUnavailable);
  EXPECT_EQ(node.hits("/lease") - before, 10);
  EXPECT_FALSE(c->Close());
}

TEST(MetaClientExec, SetDataReplacesTheClusterMetaData) {
  FakeMetaNode node;
  node.SetSnapshot(Snap(4));
  auto c = OpenOn(node);
  Data d = Snap(0, 77);
  ASSERT_FALSE(d.CreateDatabase("db"));
  ASSERT_FALSE(c->SetData(d));
  EXPECT_EQ(c->ClusterID(), 77u);
  EXPECT_TRUE(c->Database("db"));
  EXPECT_FALSE(c->Close());
}

// A snapshot with database "db", policy "rp" (default) and three groups:
// 10:00-11:00 (shards 3, 1), a deleted 11:00-12:00 (shard 2) and the live
// 11:00-12:00 (shard 5).
Data Placement(std::uint64_t index) {
  Data d = Snap(index);
  kmeta::DatabaseInfo db;
  db.Name = "db";
  db.DefaultRetentionPolicy = "rp";
  kmeta::RetentionPolicyInfo rp;
  rp.Name = "rp";
  rp.ReplicaN = 1;
  auto at = [](int h) { return kmeta::Time::Date(2026, 1, 1, h); };
  auto group = [&](std::uint64_t id, int from, int to, std::vector<std::uint64_t> shards, bool deleted) {
    kmeta::ShardGroupInfo g;
    g.ID = id;
    g.StartTime = at(from);
    g.EndTime = at(to);
    if (deleted) g.DeletedAt = at(to);
    for (auto s : shards) {
      kmeta::ShardInfo sh;
      sh.ID = s;
      g.Shards.push_back(sh);
    }
    return g;
  };
  rp.ShardGroups.push_back(group(1, 10, 11, {3, 1}, false));
  rp.ShardGroups.push_back(group(2, 11, 12, {2}, true));
  rp.ShardGroups.push_back(group(3, 11, 12, {5}, false));
  db.RetentionPolicies.push_back(rp);
  d.Databases.push_back(db);
  return d;
}

TEST(MetaClientDatabase, ReadsFromTheSnapshot) {
  FakeMetaNode node;
  node.SetSnapshot(Snap(1));
  auto c = OpenOn(node);
  ASSERT_NE(c->Databases(), nullptr);
  EXPECT_TRUE(c->Databases()->empty());
  node.SetSnapshot(Placement(2));
  ASSERT_TRUE(Eventually([&] { return c->index() == 2; }));

  EXPECT_FALSE(c->Database("DB"));  // exact names
  auto rp = c->RetentionPolicy("db", "");
  ASSERT_TRUE(rp);
  ASSERT_NE(*rp, nullptr);
  EXPECT_EQ((*rp)->Name, "rp");  // the default
  auto none = c->RetentionPolicy("db", "other");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto missing = c->RetentionPolicy("nodb", "rp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "database not found: nodb");

  EXPECT_EQ(c->ShardIDs(), (std::vector<std::uint64_t>{1, 2, 3, 5}));  // deleted groups included

  auto at = [](int h) { return kmeta::Time::Date(2026, 1, 1, h); };
  struct Range {
    std::string name;
    int min, max;
    std::vector<std::uint64_t> groups;
  } ranges[] = {
      {"min at an end excludes", 11, 13, {3}},
      {"max at a start includes", 9, 10, {1}},
      {"both", 10, 11, {1, 3}},
      {"none", 12, 13, {}},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    auto gs = c->ShardGroupsByTimeRange("db", "rp", at(r.min), at(r.max));
    ASSERT_TRUE(gs);
    std::vector<std::uint64_t> ids;
    for (const auto& g : *gs) ids.push_back(g.ID);
    EXPECT_EQ(ids, r.groups);
  }
  auto no_rp = c->ShardGroupsByTimeRange("db", "", at(0), at(23));  // no default here
  ASSERT_FALSE(no_rp);
  EXPECT_EQ(no_rp.error().Text(), "retention policy not found: ");

  // A covered timestamp is answered from the snapshot; the existing policy
  // too, whatever policy details the call names.
  auto g = c->CreateShardGroup("db", "rp", at(10).Add(base::kMinute));
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->ID, 1u);
  kmeta::RetentionPolicyInfo spec;
  spec.Name = "rp";
  spec.Duration = base::kMinute;
  auto same = c->CreateRetentionPolicy("db", spec);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->Name, "rp");
  spec.Name = "short";
  auto too_low = c->CreateRetentionPolicy("db", spec);
  ASSERT_FALSE(too_low);
  EXPECT_EQ(too_low.error(), kmeta::ErrRetentionPolicyDurationTooLow);
  EXPECT_EQ(node.hits("/execute"), 0);
  EXPECT_FALSE(c->Close());
}

TEST(MetaClientDatabase, ShardsByTimeRangeTakesEachShardOnce) {
  FakeMetaNode node;
  Data d = Placement(1);
  // A second policy whose group overlaps the same hours.
  kmeta::RetentionPolicyInfo other;
  other.Name = "other";
  kmeta::ShardGroupInfo g;
  g.ID = 4;
  g.StartTime = kmeta::Time::Date(2026, 1, 1, 10);
  g.EndTime = kmeta::Time::Date(2026, 1, 1, 12);
  g.Shards.resize(1);
  g.Shards[0].ID = 7;
  other.ShardGroups.push_back(g);
  d.Databases[0].RetentionPolicies.push_back(other);
  node.SetSnapshot(d);
  auto c = OpenOn(node);

  auto source = [](const char* db, const char* rp) {
    auto m = std::make_shared<kestrodb::kestroql::Measurement>();
    m->Database = db;
    m->RetentionPolicy = rp;
    m->Name = "cpu";
    return m;
  };
  auto ids = [](const std::vector<kmeta::ShardInfo>& shards) {
    std::vector<std::uint64_t> out;
    for (const auto& s : shards) out.push_back(s.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto at = [](int h) { return kmeta::Time::Date(2026, 1, 1, h); };
  kestrodb::kestroql::Sources sources({source("db", "rp"), source("db", "rp")});
  struct Range {
    std::string name;
    int min, max;
    std::vector<std::uint64_t> shards;
  } ranges[] = {
      {"two sources, one policy: each shard once", 10, 11, {1, 3, 5}},
      {"min at an end excludes; deleted groups never count", 11, 13, {5}},
      {"nothing overlaps", 12, 13, {}},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    auto shards = c->ShardsByTimeRange(sources, at(r.min), at(r.max));
    ASSERT_TRUE(shards) << shards.error().Text();
    EXPECT_EQ(ids(*shards), r.shards);
  }
  kestrodb::kestroql::Sources both({source("db", "rp"), source("db", "other")});
  EXPECT_EQ(ids(*c->ShardsByTimeRange(both, at(10), at(10))), (std::vector<std::uint64_t>{1, 3, 7}));

  kestrodb::kestroql::Sources missing({source("db", "rp"), source("db", "nope")});
  EXPECT_EQ(c->ShardsByTimeRange(missing, at(0), at(23)).error().Text(), "retention policy not found: nope");
  kestrodb::kestroql::Sources nodb({source("nodb", "rp")});
  EXPECT_EQ(c->ShardsByTimeRange(nodb, at(0), at(23)).error().Text(), "database not found: nodb");
  kestrodb::kestroql::Sources bad({source("db", "rp"), nullptr});
  EXPECT_EQ(c->ShardsByTimeRange(bad, at(0), at(23)).error().Text(), "invalid source type: <nil>");
  EXPECT_TRUE(c->ShardsByTimeRange(kestrodb::kestroql::Sources{}, at(0), at(23))->empty());
}

TEST(MetaClientDatabase, CommandsCarryTheirArguments) {
  FakeMetaNode node;
  node.SetSnapshot(Placement(1));
  auto c = OpenOn(node);
  std::string last;
  node.On("/execute", [&](web::Request& r, web::ResponseWriter& w) {
    dinternal::Command cmd;
    EXPECT_TRUE(cmd.ParseFromString(r.body));
    last = cmd.ShortDebugString();
    w.Write(Reply(true, "", std::nullopt));
  });
  kmeta::RetentionPolicyUpdate only_sgd;
  only_sgd.SetShardGroupDuration(base::kHour);
  kmeta::RetentionPolicyUpdate all;
  all.SetName("new");
  all.SetDuration(2 * base::kHour);
  all.SetReplicaN((std::int64_t{1} << 32) + 3);
  struct Case {
    std::string name;
    std::function<base::Error()> op;
    std::string sent;
  } cases[] = {
      {"drop database", [&] { return c->DropDatabase("db"); },
       "type: DropDatabaseCommand [dinternal.DropDatabaseCommand.command] { Name: \"db\" }"},
      {"update with shard-group duration only", [&] { return c->UpdateRetentionPolicy("db", "rp", only_sgd); },
       "type: UpdateRetentionPolicyCommand [dinternal.UpdateRetentionPolicyCommand.command] { Database: \"db\" Name: \"rp\" }"},
      {"update all", [&] { return c->UpdateRetentionPolicy("db", "rp", all); },
       "type: UpdateRetentionPolicyCommand [dinternal.UpdateRetentionPolicyCommand.command] { Database: \"db\" "
       "Name: \"rp\" NewName: \"new\" Duration: 7200000000000 ReplicaN: 3 }"},
      {"delete shard group", [&] { return c->DeleteShardGroup("db", "rp", 7); },
       "type: DeleteShardGroupCommand [dinternal.DeleteShardGroupCommand.command] { Database: \"db\" Policy: \"rp\" "
       "ShardGroupID: 7 }"},
      {"subscription", [&] { return c->CreateSubscription("db", "rp", "s", "ANY", {"udp://b", "udp://a"}); },
       "type: CreateSubscriptionCommand [dinternal.CreateSubscriptionCommand.command] { Name: \"s\" Database: \"db\" "
       "RetentionPolicy: \"rp\" Mode: \"ANY\" Destinations: \"udp://b\" Destinations: \"udp://a\" }"},
      {"continuous query", [&] { return c->CreateContinuousQuery("db", "cq", "SELECT 1"); },
       "type: CreateContinuousQueryCommand [dinternal.CreateContinuousQueryCommand.command] { Database: \"db\" "
       "Name: \"cq\" Query: \"SELECT 1\" }"},
      {"drop shard", [&] { return c->DropShard(9); },
       "type: DropShardCommand [dinternal.DropShardCommand.command] { ID: 9 }"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(tc.op());
    EXPECT_EQ(last, tc.sent);
  }

  // A shard group the snapshot still lacks after the command is an error.
  auto g = c->CreateShardGroup("db", "rp", kmeta::Time::Date(2026, 1, 2));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "shard group deleted after shard group created");
  EXPECT_NE(last.find("Timestamp: 1767312000000000000"), std::string::npos) << last;
  EXPECT_FALSE(c->Close());
}

TEST(MetaClientDatabase, PrecreateShardGroupsOnlyAfterALiveLastGroupEndingInside) {
  FakeMetaNode node;
  node.SetSnapshot(Placement(1));
  Lines log;
  auto c = OpenOn(node);
  c->SetLogger(log.logger());
  std::string last;
  node.On("/execute", [&](web::Request& r, web::ResponseWriter& w) {
    dinternal::Command cmd;
    EXPECT_TRUE(cmd.ParseFromString(r.body));
    last = cmd.ShortDebugString();
    w.Write(Reply(false, "refused", std::nullopt));
  });
  auto at = [](int h) { return kmeta::Time::Date(2026, 1, 1, h); };
  // The last group ends at 12:00: at either bound nothing is created.
  EXPECT_FALSE(c->PrecreateShardGroups(at(12), at(13)));
  EXPECT_FALSE(c->PrecreateShardGroups(at(11), at(12)));
  EXPECT_EQ(node.hits("/execute"), 0);
  EXPECT_FALSE(c->PrecreateShardGroups(at(11), at(13)));
  EXPECT_EQ(node.hits("/execute"), 1);
  EXPECT_NE(last.find("Timestamp: 1767268800000000001"), std::string::npos) << last;
  auto lines = log.get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[metaclient] failed to precreate successive shard group for group 3: refused");
  EXPECT_FALSE(c->Close());
}

// Users: "alice" (password "pw", bcrypt), ReadData on "" and WriteData only
// on "db"; "admin" (password "pw") with the administrator permissions;
// "broken" with a stored hash that is no bcrypt hash.
Data WithUsers(std::uint64_t index) {
  Data d = Snap(index);
  auto hash = BcryptHash("pw", 4);
  EXPECT_TRUE(hash);
  ScopedPermissions alice;
  alice.Add("", {Permission::ReadData});
  alice.Add("db", {Permission::WriteData});
  EXPECT_FALSE(d.CreateUser("alice", *hash, alice));
  ScopedPermissions admin;
  AddAdminPermissions(admin);
  EXPECT_FALSE(d.CreateUser("admin", *hash, admin));
  EXPECT_FALSE(d.CreateUser("broken", "not-a-hash", std::nullopt));
  return d;
}

TEST(MetaClientUsers, ReadsAndConversion) {
  FakeMetaNode node;
  node.SetSnapshot(Snap(1));
  auto c = OpenOn(node);
  EXPECT_TRUE(c->Users().empty());
  EXPECT_FALSE(c->AdminUserExists());
  node.SetSnapshot(WithUsers(2));
  ASSERT_TRUE(Eventually([&] { return c->index() == 2; }));
  EXPECT_EQ(c->UserCount(), 3u);
  EXPECT_TRUE(c->AdminUserExists());
  auto alice = c->User("alice");
  ASSERT_TRUE(alice);
  EXPECT_FALSE(alice->Admin);
  // ReadData on "" gives an entry under the empty name; WriteData alone none.
  EXPECT_EQ(alice->Privileges, (kmeta::PrivilegeTable{{"", kestrodb::kestroql::PrivilegeRead}}));
  auto missing = c->User("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kmeta::ErrUserNotFound);
  EXPECT_TRUE(c->User("admin")->Admin);
  EXPECT_FALSE(c->Close());
}

TEST(MetaClientUsers, AuthenticateUsesTheLoginCacheAfterOneBcryptCheck) {
  FakeMetaNode node;
  node.SetSnapshot(WithUsers(1));
  auto c = OpenOn(node);
  auto nobody = c->Authenticate("nobody", "pw");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), kmeta::ErrUserNotFound);

  ASSERT_TRUE(c->Authenticate("alice", "pw"));
  auto cache = c->authCache();
  ASSERT_TRUE(cache.contains("alice"));
  const authUser entry = cache["alice"];
  EXPECT_EQ(entry.bhash, c->DraveniteUser("alice")->Hash);
  EXPECT_EQ(entry.salt.size(), 32u);
  EXPECT_EQ(entry.hash, Client::hashWithSalt(entry.salt, "pw"));
  ASSERT_TRUE(c->Authenticate("alice", "pw"));
  auto wrong = c->Authenticate("alice", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kmeta::ErrAuthenticate);
  EXPECT_EQ(c->authCache()["alice"].salt, entry.salt);  // kept

  // A malformed stored hash fails cleanly; a cache entry is consulted first.
  auto broken = c->Authenticate("broken", "pw");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kmeta::ErrAuthenticate);
  c->setAuthUser("broken", authUser{.bhash = "not-a-hash", .salt = "s", .hash = Client::hashWithSalt("s", "pw")});
  EXPECT_TRUE(c->Authenticate("broken", "pw"));
  EXPECT_FALSE(c->Close());
}

TEST(MetaClientUsers, UserRequests) {
  FakeMetaNode node;
  node.SetSnapshot(WithUsers(1));
  // A created user shows up as soon as the poller brings the snapshot that
  // holds it; one that never shows up is waited for the short time only.
  ClientOptions o = Fast();
  o.user_wait = base::testing::kTestWaitDuration;
  Client c(o);
  c.SetLogger(Quiet());
  ASSERT_FALSE(c.SetMetaServers({node.addr()}));
  ASSERT_FALSE(c.Open());
  c.SetHashPassword([](std::string_view pw) -> base::Result<std::string> { return "hashed:" + std::string(pw); });
  std::vector<std::string> bodies;
  bool apply = true;
  node.On("/user", [&](web::Request& r, web::ResponseWriter& w) {
    bodies.push_back(r.body);
    if (apply && r.body.find("\"create\"") != std::string::npos) {
      Data next = node.snapshot();
      EXPECT_FALSE(next.CreateUser("bob", "hashed:pw", std::nullopt));
      next.Index++;
      node.SetSnapshot(next);
    }
  });

  // Existing users: same password returns the user without a request (even
  // an administrator asked for without admin); otherwise "user already exists".
  auto same = c.CreateUser("admin", "pw", false);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_TRUE(same->Admin);
  struct Case {
    std::string name, password;
    bool admin;
  } exists[] = {{"alice", "other", false}, {"alice", "pw", true}};
  for (const auto& tc : exists) {
    auto r = c.CreateUser(tc.name, tc.password, tc.admin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrUserExists);
  }
  EXPECT_TRUE(bodies.empty());

  auto bob = c.CreateUser("bob", "pw", false);
  ASSERT_TRUE(bob) << bob.error().Text();
  EXPECT_EQ(bob->Name, "bob");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"action":"create","user":{"name":"bob","password":"","hash":"hashed:pw","permissions":{}}})");

  apply = false;  // accepted but never shows up
  ClientOptions short_wait = Fast();
  short_wait.user_wait = 50 * base::kMillisecond;
  Client impatient(short_wait);
  impatient.SetLogger(Quiet());
  ASSERT_FALSE(impatient.SetMetaServers({node.addr()}));
  ASSERT_FALSE(impatient.Open());
  impatient.SetHashPassword([](std::string_view pw) -> base::Result<std::string> { return "hashed:" + std::string(pw); });
  auto carol = impatient.CreateUser("carol", "pw", false);
  ASSERT_FALSE(carol);
  EXPECT_EQ(carol.error(), kmeta::ErrUserNotFound);
  EXPECT_FALSE(impatient.Close());

  bodies.clear();
  EXPECT_FALSE(c.SetPrivilege("alice", "db", kestrodb::kestroql::PrivilegeRead));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"action":"remove-permissions","user":{"name":"alice","password":"","hash":"",)"
                       R"("permissions":{"db":["ReadData","WriteData"]}}})");
  EXPECT_EQ(bodies[1], R"({"action":"add-permissions","user":{"name":"alice","password":"","hash":"",)"
                       R"("permissions":{"db":["ReadData"]}}})");
  EXPECT_EQ(c.SetPrivilege("nobody", "db", kestrodb::kestroql::PrivilegeRead), kmeta::ErrUserNotFound);
  EXPECT_EQ(bodies.size(), 2u);

  bodies.clear();
  EXPECT_FALSE(c.DropUser("alice"));
  EXPECT_FALSE(c.UpdateUser("alice", "new"));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"action":"delete","user":{"name":"alice","password":"","hash":"","permissions":null}})");
  EXPECT_TRUE(bodies[1].starts_with(R"({"action":"change-password","user":{"name":"alice","password":"","hash":"$2a$10$)"))
      << bodies[1];
  EXPECT_EQ(bodies[1].find("new"), std::string::npos);  // the clear password never travels
  EXPECT_FALSE(c.Close());
}

TEST(MetaClientNodes, LookupsAndRegistration) {
  FakeMetaNode node;
  Data d = Placement(1);
  ASSERT_FALSE(d.CreateMetaNode(node.addr(), "127.0.0.1:8089"));
  d.DataNodes.push_back(NodeInfo{.ID = 5, .Host = "d1:8086", .TCPHost = "d1:8088", .PendingShardOwners = {3, 5}});
  d.DataNodes.push_back(NodeInfo{.ID = 6, .Host = "d2:8086", .TCPHost = "d2:8088", .PendingShardOwners = {3}});
  d.MaxNodeID = 6;
  node.SetSnapshot(d);
  auto c = OpenOn(node);

  EXPECT_EQ(c->DataNodes()->size(), 2u);
  EXPECT_EQ(c->DataNodeByHTTPHost("d2:8086")->ID, 6u);
  EXPECT_EQ(c->DataNodeByTCPHost("d2:8086").error(), ErrNodeNotFound);  // an HTTP address
  EXPECT_EQ(c->DataNode(7).error(), ErrNodeNotFound);
  EXPECT_FALSE(c->MetaNodeByAddr("elsewhere:1"));
  EXPECT_TRUE(c->MetaNodeByAddr(node.addr()));
  EXPECT_EQ(c->ShardPendingOwners(3), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_TRUE(c->ShardPendingOwners(4).empty());
  auto owner = c->ShardOwner(1);
  EXPECT_EQ(owner.database, "db");
  EXPECT_EQ(owner.policy, "rp");
  ASSERT_TRUE(owner.group);
  EXPECT_EQ(owner.group->ID, 1u);
  auto deleted_only = c->ShardOwner(2);
  EXPECT_TRUE(deleted_only.database.empty());
  EXPECT_FALSE(deleted_only.group);

  auto ghost = c->CreateDataNode("ghost:1");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), ErrNodeNotFound);
  EXPECT_EQ(c->NodeID(), 0u);
  auto created = c->CreateDataNode("d3:8088");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(c->NodeID(), created->ID);
  EXPECT_EQ(created->ID, 7u);
  EXPECT_FALSE(c->Close());
}

TEST(MetaClientNodes, JoinMetaServerWalksTheListAndFollowsRedirects) {
  FakeMetaNode a, b, x;
  a.hold = b.hold = x.hold = 20ms;
  a.SetSnapshot(Snap(1));
  auto c = OpenOn(a, {a.addr(), b.addr(), x.addr()});
  // First pass: every node refuses; after the pause the first admits.
  int passes = 0;
  for (auto* n : {&a, &b, &x}) n->On("/join", [](web::Request&, web::ResponseWriter& w) { w.WriteHeader(500); });
  a.On("/join", [&](web::Request& r, web::ResponseWriter& w) {
    if (passes++ == 0) return w.WriteHeader(500);
    EXPECT_EQ(r.body, R"({"ID":0,"Host":"h:8091","TCPHost":"t:8089"})");
    w.Write(R"({"ID":4})");
  });
  auto joined = c->JoinMetaServer("h:8091", "t:8089");
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(*joined, (kmeta::NodeInfo{.ID = 4, .Host = "h:8091", .TCPHost = "t:8089"}));
  EXPECT_EQ(a.hits("/join"), 2);
  EXPECT_EQ(b.hits("/join"), 1);
  EXPECT_EQ(x.hits("/join"), 1);

  // A redirect from the first goes to exactly that URL; when it fails the
  // next attempt is the second node.
  a.On("/join", [&](web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Location", "http://" + x.addr() + "/elsewhere");
    w.WriteHeader(307);
  });
  x.On("/elsewhere", [](web::Request&, web::ResponseWriter& w) { w.WriteHeader(503); });
  b.On("/join", [](web::Request&, web::ResponseWriter& w) { w.Write(R"({"id":9,"tcpHost":"other:1"})"); });
  joined = c->JoinMetaServer("h:8091", "t:8089");
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->ID, 9u);
  EXPECT_EQ(joined->TCPHost, "other:1");
  EXPECT_EQ(x.hits("/elsewhere"), 1);

  // A closed client stops knocking after its pass.
  b.On("/join", [](web::Request&, web::ResponseWriter& w) { w.WriteHeader(500); });
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->JoinMetaServer("h:8091", "t:8089").error(), ErrServiceUnavailable);
}

}  // namespace
}  // namespace dravenite::meta
