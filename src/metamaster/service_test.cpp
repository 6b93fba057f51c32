#include "metamaster/limits.h"
#include "metamaster/service.h"

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/wait_test_util.h"
#include "dravenite/meta/client.h"
#include "dravenite/meta/data.h"
#include "http/client/reply_budget.h"
#include "metamaster/bounded_runner.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/fake_meta_test_util.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/migrator.h"
#include "models/product.h"
#include "models/store_test_util.h"
#include "models/user.h"

namespace metamaster {
namespace {

using ::testing::ElementsAre;
using base::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using dravenite::meta::Permission;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger::Sink Sink() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    };
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

// Shared record of what the fake members were asked, across bundles.
struct Calls {
  std::mutex mu;
  std::vector<std::string> v;
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    v.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(v, {});
  }
};

struct FakeMeta : MetaClient {
  std::uint64_t cluster = 0, node = 0;
  base::Error open_err, close_err;
  int closed = 0;
  base::Error Close() override {
    ++closed;
    return close_err;
  }
  std::uint64_t ClusterID() const override { return cluster; }
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view, const kestrodb::services::meta::RetentionPolicyInfo&) override {
    return std::nullopt;
  }
  std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const override { return {}; }
  std::uint64_t NodeID() const override { return node; }
  base::Error Open() override { return open_err; }
  // The cluster users of the cached meta data; none: the interface's own
  // answer.
  std::optional<std::vector<std::string>> users;
  std::optional<std::vector<MetaUser>> CachedUsers() const override {
    if (!users) return MetaClient::CachedUsers();
    std::vector<MetaUser> out;
    for (const std::string& name : *users) out.push_back(MetaUser{name, {}});
    return out;
  }
};

struct FakeAuth : AuthClient {
  explicit FakeAuth(Calls* c) : calls(c) {}
  Calls* calls;
  base::Error fail;             // returned by every change
  base::Result<bool> authorized = true;
  std::vector<std::string> roles;
  base::Error rec(std::string s) {
    calls->Add(std::move(s));
    return fail;
  }
  base::Error AddGlobalAdmin(std::string_view, std::string_view) override { return rec("AddGlobalAdmin"); }
  base::Error AddUserWithHash(std::string_view u, std::string_view h) override {
    return rec(fmt::format("AddUserWithHash {} {}", u, h));
  }
  base::Error AddUserWithPassword(std::string_view, std::string_view) override { return rec("AddUserWithPassword"); }
  base::Error AssignPermissionToRole(std::string_view r, std::string_view db, Permission p) override {
    return rec(fmt::format("Grant {}|{}|{}", r, db, static_cast<int>(p)));
  }
  base::Error AssignPermissionToUser(std::string_view, std::string_view, Permission) override {
    return rec("AssignPermissionToUser");
  }
  base::Error AssignRole(std::string_view u, std::string_view r) override {
    return rec(fmt::format("AssignRole {} {}", u, r));
  }
  base::Result<bool> Authorized(std::string_view u, std::string_view res, Permission p) override {
    calls->Add(fmt::format("Authorized {} {} {}", u, res, static_cast<int>(p)));
    return authorized;
  }
  base::Error ChangePassword(std::string_view u, std::string_view h) override {
    return rec(fmt::format("ChangePassword {} {}", u, h));
  }
  base::Error CreateRole(std::string_view r) override { return rec(fmt::format("CreateRole {}", r)); }
  base::Error DropRole(std::string_view) override { return rec("DropRole"); }
  NodeURL Leader() const override { return {}; }
  base::Error RemoveUserFromRole(std::string_view, std::string_view) override { return rec("RemoveUserFromRole"); }
  base::Result<metamaster::Roles> Roles() override {
    calls->Add("Roles");
    metamaster::Roles out;
    for (const auto& r : roles) out[r];
    return out;
  }
  base::Result<MetaUser> User(std::string_view) override { return MetaUser{}; }
  base::Result<UserRoleAssignment> UserRoleAssignments() override { return UserRoleAssignment{}; }
  base::Result<std::vector<MetaUser>> Users() override { return std::vector<MetaUser>{}; }
};

struct FakeControl : ControlClient {
  std::vector<std::string> calls;
  base::Error CopyShard(const std::string& s, const std::string& d, std::uint64_t id) override {
    calls.push_back(fmt::format("CopyShard {} {} {}", s, d, id));
    return {};
  }
  base::Result<std::vector<dravenite::meta::control::CopyShardStatus>> CopyShardStatus() override {
    calls.push_back("CopyShardStatus");
    return std::vector<dravenite::meta::control::CopyShardStatus>(2);
  }
  base::Error KillCopyShard(const std::string& s, const std::string& d, std::uint64_t id) override {
    calls.push_back(fmt::format("KillCopyShard {} {} {}", s, d, id));
    return {};
  }
  base::Error RemoveShard(const std::string& s, std::uint64_t id) override {
    calls.push_back(fmt::format("RemoveShard {} {}", s, id));
    return base::Error::New("refused");
  }
  base::Result<dravenite::meta::control::Cluster> ShowCluster() override {
    calls.push_back("ShowCluster");
    return dravenite::meta::control::Cluster{};
  }
  base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() override {
    calls.push_back("ShowShards");
    return std::vector<dravenite::meta::control::Shard>(3);
  }
};

std::shared_ptr<Client> Bundle(Calls* calls, std::uint64_t cluster, std::uint64_t node = 0) {
  auto meta = std::make_shared<FakeMeta>();
  meta->cluster = cluster;
  meta->node = node;
  return std::make_shared<Client>(meta, std::make_shared<FakeAuth>(calls), nullptr, nullptr);
}

FakeMeta& MetaOf(Client& c) { return static_cast<FakeMeta&>(*c.meta); }
FakeAuth& AuthOf(Client& c) { return static_cast<FakeAuth&>(*c.auth); }

// Replaces the registry's bundle factory for one test. Every test that
// starts a registry waits for its start-up task before this goes away.
struct FactoryScope {
  struct Made {
    std::vector<std::string> addresses;
    bool tls;
    bool unregistered;  // built inside an http::client::UnregisteredScope
  };
  std::mutex mu;
  std::vector<Made> made;
  Calls calls;
  // cluster ID a bundle reports, by first address; absent = unreachable.
  std::map<std::string, std::uint64_t> clusters;

  FactoryScope() {
    NewClient = [this](const std::vector<std::string>& a, bool tls) -> base::Result<std::shared_ptr<Client>> {
      std::lock_guard<std::mutex> g(mu);
      made.push_back({a, tls, http::client::UnregisteredScope::Active()});
      if (a.empty()) return base::Fail(ErrNoMetaNodes);
      auto b = Bundle(&calls, 0);
      auto it = clusters.find(a.front());
      if (it == clusters.end()) {
        MetaOf(*b).open_err = base::Error::New("connection refused");
      } else {
        MetaOf(*b).cluster = it->second;
      }
      return b;
    };
  }
  ~FactoryScope() { NewClient = NewDefaultClient; }
};

std::vector<std::string> DefaultRoleRequests() {
  std::vector<std::string> want = {"CreateRole Global Admin", "CreateRole Admin"};
  for (int p : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})
    want.push_back(fmt::format("Grant Global Admin||{}", p));
  for (int p : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13, 14, 15}) want.push_back(fmt::format("Grant Admin||{}", p));
  return want;
}

TEST(ClientTest, ForwardsToItsMembersAndServesTheShardModels) {
  auto control = std::make_shared<FakeControl>();
  Client c(nullptr, nullptr, nullptr, control);
  models::ShardInterrogator& si = c;
  models::ShardManager& sm = c;
  EXPECT_EQ(si.ShowShards()->size(), 3u);
  EXPECT_TRUE(si.ShowCluster().has_value());
  EXPECT_FALSE(sm.CopyShard("a:8088", "b:8088", 7));
  EXPECT_EQ(sm.CopyShardStatus()->size(), 2u);
  EXPECT_FALSE(sm.KillCopyShard("a:8088", "b:8088", 7));
  EXPECT_EQ(sm.RemoveShard("a:8088", 9).Text(), "refused");
  EXPECT_THAT(control->calls, ElementsAre("ShowShards", "ShowCluster", "CopyShard a:8088 b:8088 7", "CopyShardStatus",
                                          "KillCopyShard a:8088 b:8088 7", "RemoveShard a:8088 9"));
  // Members that are missing fail instead of crashing.
  EXPECT_EQ(c.ClusterID().error(), ErrNoMember);
  EXPECT_EQ(c.CreateRole("x"), ErrNoMember);
  EXPECT_EQ(c.Query(ProxyQuery{}).error(), ErrNoMember);
  EXPECT_FALSE(c.Close());
  Client empty;
  EXPECT_EQ(empty.ShowCluster().error(), ErrNoMember);
}

TEST(ClientTest, DefaultFactoryNeedsOneMetaNode) {
  auto none = NewDefaultClient({}, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNoMetaNodes);
  EXPECT_EQ(none.error().Text(), "At least 1 Meta Node must be configured");
  auto made = NewDefaultClient({"127.0.0.1:1", "127.0.0.1:2"}, true);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_TRUE((*made)->meta && (*made)->auth && (*made)->query && (*made)->control);
  EXPECT_EQ((*made)->Leader()->String(), "https://127.0.0.1:1");
  EXPECT_FALSE((*made)->Close());
}

TEST(ServiceTest, AddClientOpensProvisionsAndReplaces) {
  FactoryScope f;
  f.clusters = {{"a:8091", 42}};
  Service s([](std::string_view) {});
  auto first = s.AddClient({"a:8091"}, false);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->cluster_id, 42u);
  EXPECT_EQ(f.calls.Take(), DefaultRoleRequests());
  EXPECT_EQ(*s.Get(42), first->client);

  auto second = s.AddClient({"a:8091"}, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*s.Get(42), second->client);
  EXPECT_NE(first->client, second->client);
  EXPECT_EQ(MetaOf(*first->client).closed, 1);  // the replaced bundle stops polling
  EXPECT_EQ(MetaOf(*second->client).closed, 0);
  EXPECT_EQ(s.Size(), 1u);

  auto unreachable = s.AddClient({"b:8091"}, false);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().Text(), "connection refused");
  EXPECT_EQ(s.AddClient({}, false).error(), ErrNoMetaNodes);
  EXPECT_EQ(s.Size(), 1u);
}

// The default bundle against a meta node of our own: Open waits for the
// first snapshot, the cluster ID comes from it and the default roles reach
// the node's user and role API.
TEST(ServiceLoopbackTest, AddClientOpensOnTheFirstSnapshotAndProvisionsRoles) {
  fakemeta::FakeMeta node;
  dravenite::meta::Data snap;
  snap.Index = 1;
  snap.ClusterID = 4242;
  auto bytes = snap.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  node.Answer([b = *bytes](web::Request& r, web::ResponseWriter& w) {
    if (r.path == "/") {
      // Later polls are held briefly, as a node holds them until a change.
      if (r.raw_query.find("index=") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(b);
      return;
    }
    w.WriteHeader(r.path == "/role" ? 200 : 404);
  });
  Service s([](std::string_view) {});
  auto added = s.AddClient({node.addr()}, false);
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(added->cluster_id, 4242u);
  EXPECT_EQ(*s.Get(4242), added->client);
  EXPECT_EQ(*added->client->NodeID(), 0u);

  std::vector<fakemeta::Seen> roles;
  for (const auto& seen : node.seen())
    if (seen.path != "/") roles.push_back(seen);
  ASSERT_EQ(roles.size(), 30u);
  for (const auto& r : roles) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/role");
  }
  EXPECT_THAT(roles[0].body, HasSubstr("\"Global Admin\""));
  EXPECT_THAT(roles[0].body, HasSubstr("create"));
  EXPECT_THAT(roles[1].body, HasSubstr("\"Admin\""));
  EXPECT_THAT(roles[29].body, HasSubstr("\"Admin\""));
  EXPECT_FALSE(s.Close());
}

// A cluster nobody has claimed keeps its meta data on the share of the
// reply budget for such clusters; once claimed, its next snapshot is kept on
// the whole budget; removed, it holds nothing.
TEST(ServiceLoopbackTest, AnUnclaimedClusterKeepsItsMetaDataOnTheShare) {
  fakemeta::FakeMeta node;
  dravenite::meta::Data snap;
  snap.Index = 1;
  snap.ClusterID = 4343;
  ASSERT_FALSE(snap.CreateDatabase("telegraf"));
  auto bytes = snap.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  node.Answer([b = *bytes](web::Request& r, web::ResponseWriter& w) {
    if (r.path == "/") {
      if (r.raw_query != "index=0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(b);
      return;
    }
    w.WriteHeader(r.path == "/role" ? 200 : 404);
  });
  std::atomic<bool> linked{false};
  auto s = std::make_shared<Service>([](std::string_view) {});
  s->SetClaimCheck([&](std::uint64_t id) { return id == 4343 && linked.load(); });
  {
    auto added = s->AddClient({node.addr()}, false);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    EXPECT_FALSE(s->Claimed(4343));
    const std::size_t kept = dravenite::meta::SnapshotKeptBytes(*bytes);
    EXPECT_TRUE(Eventually([&] { return http::client::UnregisteredReplyBytesHeld() == kept; }))
        << http::client::UnregisteredReplyBytesHeld();
    linked = true;
    EXPECT_TRUE(s->Claimed(4343));
    EXPECT_TRUE(Eventually([&] {
      return http::client::UnregisteredReplyBytesHeld() == 0 && http::client::ReplyBytesHeld() == kept;
    })) << http::client::ReplyBytesHeld();
  }
  s->Remove(4343);
  EXPECT_EQ(http::client::ReplyBytesHeld(), 0u);
  EXPECT_FALSE(s->Close());
}

// Clusters nobody has claimed are kept up to max-unclaimed-clusters: one
// more registration is refused with a text that names the setting, while a
// claimed cluster is not counted. Those kept poll on the shared threads
// rather than on one each, and a claimed one on a thread of its own.
TEST(ServiceLoopbackTest, UnclaimedClustersAreKeptUpToTheirNumberAndShareThreads) {
  const Limits before = CurrentLimits();
  Limits limits = before;
  limits.max_unclaimed_clusters = 2;
  limits.unclaimed_poll_interval = 5 * base::kMillisecond;
  limits.unclaimed_poll_wait = 5 * base::kMillisecond;
  SetLimits(limits);
  std::vector<std::unique_ptr<fakemeta::FakeMeta>> nodes;
  for (std::uint64_t id : {501, 502, 503}) {
    dravenite::meta::Data snap;
    snap.Index = 1;
    snap.ClusterID = id;
    auto node = std::make_unique<fakemeta::FakeMeta>();
    ASSERT_FALSE(snap.CreateMetaNode(node->addr(), "127.0.0.1:1"));
    auto bytes = snap.MarshalBinary();
    ASSERT_TRUE(bytes.has_value());
    node->Answer([b = *bytes](web::Request& r, web::ResponseWriter& w) {
      if (r.path == "/") {
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Write(b);
        return;
      }
      w.WriteHeader(r.path == "/role" ? 200 : 404);
    });
    nodes.push_back(std::move(node));
  }
  std::atomic<bool> linked{false};
  auto s = std::make_shared<Service>([](std::string_view) {});
  s->SetClaimCheck([&](std::uint64_t id) { return id == 503 && linked.load(); });
  s->SetLinkedClusters([&](const std::vector<std::uint64_t>&) -> base::Result<std::set<std::uint64_t>> {
    if (linked.load()) return std::set<std::uint64_t>{503};
    return std::set<std::uint64_t>{};
  });
  const std::size_t shared_before = UnclaimedTurns().Size();
  ASSERT_TRUE(s->Register(501, nodes[0]->addr(), false, nodes[0]->addr()));
  ASSERT_TRUE(s->Register(502, nodes[1]->addr(), false, nodes[1]->addr()));
  auto refused = s->Register(503, nodes[2]->addr(), false, nodes[2]->addr());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooManyUnclaimed));
  EXPECT_EQ(refused.error().HttpStatus(), 503);
  EXPECT_THAT(refused.error().Text(), HasSubstr("max-unclaimed-clusters"));
  EXPECT_EQ(s->Size(), 2u);
  EXPECT_EQ(s->UnclaimedCount(), 2u);
  EXPECT_EQ(UnclaimedTurns().Size(), shared_before + 2);  // two clusters, no thread of their own

  // Claimed, the third is not counted; it polls on a thread of its own.
  linked = true;
  ASSERT_TRUE(s->Register(503, nodes[2]->addr(), false, nodes[2]->addr()));
  EXPECT_EQ(s->UnclaimedCount(), 2u);
  EXPECT_EQ(UnclaimedTurns().Size(), shared_before + 2);
  // The console's users go to the claimed cluster only.
  models::User user;
  user.Email = "ada@example.com";
  user.Hash = "$2a$10$abcdefghijklmnopqrstuv";
  s->AddUser(user);
  auto users_sent = [](fakemeta::FakeMeta& n) {
    int sent = 0;
    for (const auto& seen : n.seen()) sent += seen.path == "/user" ? 1 : 0;
    return sent;
  };
  EXPECT_EQ(users_sent(*nodes[0]), 0);
  EXPECT_EQ(users_sent(*nodes[1]), 0);
  EXPECT_EQ(users_sent(*nodes[2]), 1);
  // One that is removed leaves its place, and the pool.
  s->Remove(501);
  EXPECT_EQ(s->UnclaimedCount(), 1u);
  EXPECT_EQ(UnclaimedTurns().Size(), shared_before + 1);
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(UnclaimedTurns().Size(), shared_before);
  SetLimits(before);
}

// A node that answers its snapshot at once and holds every role request
// until `release`: a registration's provisioning cannot finish in its time.
struct SlowRoles {
  fakemeta::FakeMeta node;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  explicit SlowRoles(std::uint64_t id) {
    dravenite::meta::Data snap;
    snap.Index = 1;
    snap.ClusterID = id;
    EXPECT_FALSE(snap.CreateMetaNode(node.addr(), "127.0.0.1:1"));
    auto bytes = snap.MarshalBinary();
    EXPECT_TRUE(bytes.has_value());
    node.Answer([this, b = *bytes](web::Request& r, web::ResponseWriter& w) {
      if (r.path == "/") {
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Write(b);
        return;
      }
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return released; });
      w.WriteHeader(200);
    });
  }
  ~SlowRoles() { Release(); }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu);
      released = true;
    }
    cv.notify_all();
  }
  // The role requests received, each once, in the order first received.
  std::vector<std::string> Roles() {
    std::vector<std::string> out;
    for (const auto& seen : node.seen()) {
      if (seen.path == "/role" && std::find(out.begin(), out.end(), seen.body) == out.end()) out.push_back(seen.body);
    }
    return out;
  }
};

// Registers cluster `id` at `node` as Register does. The registration's
// time-out (`limits.open_timeout`) also bounds the node's first snapshot,
// which a loaded machine may not fetch within the short time-out these
// tests set; that says nothing of what they judge, so a registration that
// failed is tried again with twice the time-out, up to five tries. The
// limits are left as the last try set them.
base::Result<AddedClient> RegisterPatiently(Service& s, Limits& limits, std::uint64_t id,
                                            const fakemeta::FakeMeta& node) {
  for (int tries = 1;; tries++) {
    SetLimits(limits);
    auto added = s.Register(id, node.addr(), false, node.url());
    if (added.has_value() || tries == 5) return added;
    limits.open_timeout *= 2;
  }
}

// A registration ends within the registration time-out however slowly the
// node answers its role requests: the cluster is connected and answered,
// and the requests left are sent afterwards, in order, once the node
// answers again.
TEST(ServiceLoopbackTest, RoleRequestsLeftAtTheRegistrationTimeOutGoOnInTheBackground) {
  Limits limits;
  limits.open_timeout = 300 * base::kMillisecond;
  SlowRoles slow(4545);
  Lines log;
  auto s = std::make_shared<Service>(log.Sink());
  // The node holds every role request: before, this waited for all thirty.
  auto added = RegisterPatiently(*s, limits, 4545, slow.node);
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(*s->Get(4545), added->client);
  EXPECT_THAT(log.All(), HasSubstr("Cluster 4545 is connected; 30 of its 30 default role requests were not answered "
                                   "within registration-timeout and are sent in the background"));
  slow.Release();
  ASSERT_TRUE(Eventually([&] { return log.All().find("Cluster 4545: the default role requests were sent") !=
                                      std::string::npos; }))
      << log.All();
  const auto roles = slow.Roles();
  ASSERT_EQ(roles.size(), 30u);
  EXPECT_THAT(roles[0], HasSubstr("\"Global Admin\""));
  EXPECT_THAT(roles[0], HasSubstr("\"create\""));
  EXPECT_THAT(roles[1], HasSubstr("\"Admin\""));
  EXPECT_THAT(roles[29], HasSubstr("\"Monitor\""));
  EXPECT_FALSE(s->Close());
  SetLimits(Limits{});
}

// A bundle replaced (or removed) before its background requests are sent
// sends no more of them.
TEST(ServiceLoopbackTest, BackgroundRoleRequestsStopWhenTheBundleIsNoLongerTheClusters) {
  Limits limits;
  limits.open_timeout = 300 * base::kMillisecond;
  SlowRoles slow(4646);
  Lines log;
  auto s = std::make_shared<Service>(log.Sink());
  ASSERT_TRUE(RegisterPatiently(*s, limits, 4646, slow.node));
  s->Remove(4646);
  const std::size_t held = slow.Roles().size();  // the request under way when it was removed, at most
  slow.Release();
  // The background task sees the cluster gone at its next request, says
  // so, and ends.
  ASSERT_TRUE(Eventually([&] {
    return log.All().find("Cluster 4646: its remaining default role requests are not sent: the console no longer "
                          "holds this connection of the cluster") != std::string::npos;
  })) << log.All();
  EXPECT_LE(slow.Roles().size(), held + 1);
  EXPECT_THAT(log.All(), Not(HasSubstr("Cluster 4646: the default role requests were sent")));
  EXPECT_FALSE(s->Close());
  SetLimits(Limits{});
}

// Leftover role requests of a claimed cluster go ahead of those of clusters
// nobody has claimed: with one thread for them, the claimed cluster's are
// sent as soon as the one under way ends, before those queued earlier.
TEST(ServiceLoopbackTest, AClaimedClustersLeftoverRoleRequestsGoFirst) {
  Limits limits;
  limits.open_timeout = 300 * base::kMillisecond;
  limits.registrations = 1;  // one thread sends leftover role requests
  SlowRoles first(4701), queued(4702), claimed(4703);
  Lines log;
  auto s = std::make_shared<Service>(log.Sink());
  s->SetClaimCheck([](std::uint64_t id) { return id == 4703; });
  for (SlowRoles* n : {&first, &queued, &claimed}) {
    auto added = RegisterPatiently(*s, limits, n == &first ? 4701 : n == &queued ? 4702 : 4703, n->node);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
  }
  for (SlowRoles* n : {&first, &queued, &claimed}) n->Release();
  auto sent = [&](int id) { return log.All().find(fmt::format("Cluster {}: the default role requests were sent", id)); };
  ASSERT_TRUE(Eventually([&] { return sent(4702) != std::string::npos && sent(4703) != std::string::npos; }))
      << log.All();
  EXPECT_LT(sent(4701), sent(4703));
  EXPECT_LT(sent(4703), sent(4702)) << log.All();
  EXPECT_FALSE(s->Close());
  SetLimits(Limits{});
}

// A meta node of cluster `id` that lists itself and the cluster user
// `user`; it answers its snapshot only while `up`, every other request
// with 200.
struct ListingNode {
  fakemeta::FakeMeta node;
  std::atomic<bool> up{true};
  ListingNode(std::uint64_t id, const std::string& user) {
    dravenite::meta::Data snap;
    snap.Index = 1;
    snap.ClusterID = id;
    EXPECT_FALSE(snap.CreateMetaNode(node.addr(), "127.0.0.1:1"));
    EXPECT_FALSE(snap.CreateUser(user, "$2a$10$abcdefghijklmnopqrstuuAbcdefghijklmnopqrstuvwxyz0123", std::nullopt));
    auto bytes = snap.MarshalBinary();
    EXPECT_TRUE(bytes.has_value());
    node.Answer([this, b = *bytes](web::Request& r, web::ResponseWriter& w) {
      if (r.path != "/") {
        w.WriteHeader(200);
      } else if (!up) {
        w.WriteHeader(503);
      } else {
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Write(b);
      }
    });
  }
  // How many user requests (new users, new passwords) it received.
  int UserRequests() {
    int n = 0;
    for (const auto& seen : node.seen()) n += seen.path == "/user" ? 1 : 0;
    return n;
  }
};

// A configured cluster that cannot be reached at start-up leaves its ID to
// anyone's registration, but once its configured nodes connect they hold
// the ID: the bundle the stranger's registration stored gives way to theirs,
// and no console user's name or hash goes to the stranger. Deleted, the ID
// is anyone's again, and whoever registers under it next has no claim.
TEST(ServiceLoopbackTest, TheConfiguredNodesTakeTheirClusterIDFromARegistration) {
  Limits limits;
  limits.open_timeout = 300 * base::kMillisecond;
  limits.retry_interval = 20 * base::kMillisecond;
  SetLimits(limits);
  const std::string email = "ada@example.com";
  ListingNode configured(6100, email), stranger(6100, email);
  configured.up = false;
  config::MetaConfig m;
  m.URLs = {configured.node.addr()};
  Lines log;
  auto s = NewService({m}, nullptr, log.Sink());
  s->WaitForInit();
  ASSERT_THAT(log.All(), HasSubstr("Unable to contact any meta server at " + configured.node.addr()));
  ASSERT_TRUE(RegisterPatiently(*s, limits, 6100, stranger.node));
  EXPECT_FALSE(s->Claimed(6100));

  configured.up = true;
  // The next attempt connects it (and finds no store to record it in).
  ASSERT_TRUE(Eventually([&] { return log.All().find("Unable to register meta server") != std::string::npos; }))
      << log.All();
  auto held = s->Get(6100);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->meta->MetaNodeHosts(), std::vector<std::string>{configured.node.addr()});
  EXPECT_THAT(log.All(), HasSubstr("Cluster 6100 is connected through its configured meta nodes [" +
                                   configured.node.addr() + "]; they replace the connection through [" +
                                   stranger.node.addr() + "], which a registration made"));
  EXPECT_TRUE(s->Claimed(6100));
  models::User u;
  u.Email = email;
  u.Hash = "$2a$10$abcdefghijklmnopqrstuv";
  s->AddUser(u);
  s->ChangePassword(u);
  EXPECT_EQ(stranger.UserRequests(), 0) << log.All();
  EXPECT_EQ(configured.UserRequests(), 2) << log.All();

  s->Remove(6100);
  ASSERT_TRUE(RegisterPatiently(*s, limits, 6100, stranger.node));
  EXPECT_FALSE(s->Claimed(6100));
  s->AddUser(u);
  EXPECT_EQ(stranger.UserRequests(), 0) << log.All();
  EXPECT_FALSE(s->Close());
  SetLimits(Limits{});
}

// A node whose snapshot does not decode is answered as soon as that is
// known, with its own text rather than as unreachable after the time-out,
// and the log says why; registering it again asks it again.
TEST(ServiceLoopbackTest, ARegistrationWhoseMetaDataCannotBeReadIsAnsweredAtOnce) {
  fakemeta::FakeMeta node;
  node.Answer(200, std::string("\xff\xff\xff garbage", 12));
  Limits limits;
  limits.open_timeout = 10 * base::kMinute;
  SetLimits(limits);
  Lines log;
  auto s = std::make_shared<Service>(log.Sink());
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    auto added = s->Register(4444, node.addr(), false, node.url());
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().Is(ErrNodeUnreadable)) << added.error().Text();
    EXPECT_EQ(added.error().HttpStatus(), 500);
    EXPECT_EQ(added.error().Text(),
              "the meta node at " + node.url() + " answered with meta data the console could not read");
    EXPECT_EQ(node.seen().size(), attempt) << "one snapshot request per registration";
  }
  SetLimits(Limits{});
  EXPECT_THAT(log.All(), HasSubstr("Registration of " + node.url() + " for cluster 4444 failed: meta data the "
                                   "console could not read: decoding dinternal.ClusterData: malformed protobuf"));
  EXPECT_EQ(s->Size(), 0u);
  EXPECT_FALSE(s->Close());
}

// A claimed cluster that loses its last link: its cached meta data counts
// in the share of unclaimed clusters at once, or is dropped, logged with the
// setting, when the share has no room for it; claimed again, its next
// snapshot is kept on the whole budget. The node holds its polls until the
// end, so that no poll is being read while the counts are compared.
TEST(ServiceLoopbackTest, AClusterThatLosesItsLastLinkKeepsItsMetaDataOnTheShareOrDropsIt) {
  const std::size_t total = http::client::ReplyBudgetTotal(), share = http::client::ReplyBudgetUnregistered();
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "fits" : "does not fit");
    fakemeta::FakeMeta node;
    dravenite::meta::Data snap;
    snap.Index = 1;
    snap.ClusterID = 4344;
    snap.MetaNodes.push_back({1, node.addr(), ""});
    ASSERT_FALSE(snap.CreateDatabase("telegraf"));
    auto bytes = snap.MarshalBinary();
    ASSERT_TRUE(bytes.has_value());
    const std::size_t kept = dravenite::meta::SnapshotKeptBytes(*bytes);
    http::client::SetReplyBudget(std::size_t{1} << 30, fits ? kept + 1 : kept - 1);
    auto polls = std::make_shared<base::testing::Gate>();
    node.Answer([b = *bytes, polls](web::Request& r, web::ResponseWriter& w) {
      if (r.path == "/") {
        if (r.raw_query != "index=0") polls->Wait();
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Write(b);
        return;
      }
      w.WriteHeader(r.path == "/role" ? 200 : 404);
    });
    std::atomic<bool> linked{true};
    Lines log;
    auto s = std::make_shared<Service>(log.Sink());
    s->SetClaimCheck([&](std::uint64_t id) { return id == 4344 && linked.load(); });
    auto added = s->AddClient({node.addr()}, false);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    auto& meta = *added->client->meta;
    EXPECT_EQ(http::client::ReplyBytesHeld(), kept);
    EXPECT_EQ(http::client::UnregisteredReplyBytesHeld(), 0u);

    s->RecheckClaims();  // still linked: nothing changes
    EXPECT_EQ(http::client::UnregisteredReplyBytesHeld(), 0u);
    linked = false;
    s->RecheckClaims();
    if (fits) {
      EXPECT_EQ(http::client::UnregisteredReplyBytesHeld(), kept);
      EXPECT_EQ(http::client::ReplyBytesHeld(), kept);
      EXPECT_EQ(meta.Databases().size(), 1u);
      EXPECT_THAT(log.All(), Not(HasSubstr("Dropped")));
    } else {
      EXPECT_EQ(http::client::UnregisteredReplyBytesHeld(), 0u);
      EXPECT_EQ(http::client::ReplyBytesHeld(), 0u);
      EXPECT_TRUE(meta.Databases().empty());
      EXPECT_EQ(meta.ClusterID(), 4344u);
      EXPECT_EQ(meta.MetaNodeHosts(), std::vector<std::string>{node.addr()});
      EXPECT_THAT(log.All(), HasSubstr("Dropped the cached meta data of cluster 4344: no console user is linked to "
                                       "it any more"));
      EXPECT_THAT(log.All(), HasSubstr("raise max-unregistered-reply-bytes in the [clusters] table"));
    }

    // Claimed again: the next snapshot is read and kept on the whole budget.
    linked = true;
    polls->Open();
    EXPECT_TRUE(Eventually([&] {
      return http::client::UnregisteredReplyBytesHeld() == 0 && http::client::ReplyBytesHeld() == kept &&
             meta.Databases().size() == 1;
    })) << http::client::ReplyBytesHeld();
    added->client.reset();
    s->Remove(4344);
    EXPECT_EQ(http::client::ReplyBytesHeld(), 0u);
    EXPECT_FALSE(s->Close());
  }
  http::client::SetReplyBudget(total, share);
}

// A poll that read the link before its removal was committed, and returns
// after the recheck that followed, must not have the cluster count as
// claimed afterwards: its snapshot would be kept on the whole budget.
TEST(ServiceTest, ALinkReadBeforeARecheckIsNotTakenAfterIt) {
  Service s([](std::string_view) {});
  std::atomic<bool> linked{true}, hold{true}, holding{false};
  base::testing::Gate held;
  s.SetClaimCheck([&](std::uint64_t) {
    const bool read = linked.load();
    if (hold.exchange(false)) {
      holding = true;
      held.Wait();
    }
    return read;
  });
  bool polled = false;
  std::thread poll([&] { polled = s.Claimed(7); });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  linked = false;     // the last link's removal is committed
  s.RecheckClaims();  // and the request that made it asks afresh
  held.Open();
  poll.join();
  EXPECT_TRUE(polled) << "it read the link before the removal";
  EXPECT_FALSE(s.Claimed(7));
}

// One client address holds at most its share of the registration places;
// the others' registrations still find one. A place is given back when its
// registration ends.
TEST(ServiceTest, OneAddressHoldsAtMostItsShareOfTheRegistrations) {
  Limits limits;
  limits.registrations = 4;
  limits.registrations_per_address = 2;
  SetLimits(limits);
  FactoryScope f;
  std::mutex mu;
  std::condition_variable cv;
  int opening = 0;
  bool release = false;
  const std::string held = "held:8091";
  NewClient = [&](const std::vector<std::string>& a, bool) -> base::Result<std::shared_ptr<Client>> {
    auto meta = std::make_shared<FakeMeta>();
    meta->cluster = std::stoull(a.front().substr(a.front().find('#') + 1));
    struct Held : FakeMeta {
      std::function<void()> wait;
      base::Error OpenWithin(base::Duration) override {
        wait();
        return {};
      }
    };
    if (a.front().starts_with(held)) {
      auto h = std::make_shared<Held>();
      h->cluster = meta->cluster;
      h->wait = [&] {
        std::unique_lock<std::mutex> l(mu);
        ++opening;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      };
      return std::make_shared<Client>(h, std::make_shared<FakeAuth>(&f.calls), nullptr, nullptr);
    }
    return std::make_shared<Client>(meta, std::make_shared<FakeAuth>(&f.calls), nullptr, nullptr);
  };
  auto s = std::make_shared<Service>([](std::string_view) {});
  // Two registrations from 10.0.0.1 wait on their nodes.
  std::vector<std::thread> waiting;
  for (std::uint64_t id : {71, 72})
    waiting.emplace_back([&, id] { EXPECT_TRUE(s->Register(id, held + "#" + std::to_string(id), false, "n", "10.0.0.1")); });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return opening == 2; });
  }
  auto third = s->Register(73, "quick:8091#73", false, "n", "10.0.0.1");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), ErrTooManyFromAddress);
  EXPECT_EQ(third.error().HttpStatus(), 503);
  EXPECT_EQ(third.error().Text(), "too many registrations from this address are waiting for their clusters; try again later");
  // Another address still registers, as do callers that name none.
  EXPECT_TRUE(s->Register(74, "quick:8091#74", false, "n", "10.0.0.2"));
  EXPECT_TRUE(s->Register(75, "quick:8091#75", false, "n"));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : waiting) t.join();
  // Their places are free again.
  EXPECT_TRUE(s->Register(73, "quick:8091#73", false, "n", "10.0.0.1"));
  EXPECT_EQ(s->Size(), 5u);
  EXPECT_FALSE(s->Close());
  SetLimits(Limits{});
}

// A registration whose attempt throws (no thread or memory to be had) gives
// back the places it took: among all registrations, among its address's,
// and among the clusters nobody has claimed.
TEST(ServiceTest, ARegistrationThatThrowsGivesItsPlacesBack) {
  struct Case {
    const char* name;
    std::function<void(Limits&)> bound;
  };
  const Case cases[] = {
      {"registrations", [](Limits& l) { l.registrations = 1; }},
      {"registrations per address", [](Limits& l) { l.registrations_per_address = 1; }},
      {"unclaimed clusters", [](Limits& l) { l.max_unclaimed_clusters = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    c.bound(limits);
    SetLimits(limits);
    FactoryScope f;
    f.clusters = {{"n:8091", 81}};
    const ClientFactory made = NewClient;
    bool fail = true;
    NewClient = [&](const std::vector<std::string>& a, bool tls) -> base::Result<std::shared_ptr<Client>> {
      if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return made(a, tls);
    };
    auto s = std::make_shared<Service>([](std::string_view) {});
    s->SetClaimCheck([](std::uint64_t) { return false; });
    EXPECT_THROW((void)s->Register(81, "n:8091", false, "n", "10.0.0.1"), std::system_error);
    fail = false;
    auto again = s->Register(81, "n:8091", false, "n", "10.0.0.1");
    EXPECT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_FALSE(s->Close());
  }
  SetLimits(Limits{});
}

// A fan-out makes its calls without the registry's lock: while one of them
// waits on its cluster, a cluster is removed and another stored.
TEST(ServiceTest, AFanOutHoldsNoLockWhileItsCallsWait) {
  struct Held : FakeAuth {
    using FakeAuth::FakeAuth;
    base::testing::Gate gate;
    std::atomic<bool> waiting{false};
    base::Error AddUserWithHash(std::string_view u, std::string_view h) override {
      waiting = true;
      gate.Wait(2 * base::testing::kTestWaitLimit);
      return FakeAuth::AddUserWithHash(u, h);
    }
  };
  Calls calls;
  Service s([](std::string_view) {});
  auto held = std::make_shared<Held>(&calls);
  auto meta = std::make_shared<FakeMeta>();
  meta->cluster = 1;
  s.Put(1, std::make_shared<Client>(meta, held, nullptr, nullptr));
  s.Put(2, Bundle(&calls, 2));
  models::User u;
  u.Email = "ann@example.com";
  u.Hash = "$2a$10$hash";
  std::thread fan([&] { s.AddUser(u); });
  ASSERT_TRUE(Eventually([&] { return held->waiting.load(); }));
  std::atomic<bool> done{false};
  std::thread other([&] {
    s.Remove(2);
    s.Put(3, Bundle(&calls, 3));
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  held->gate.Open();
  fan.join();
  other.join();
  EXPECT_EQ(s.Size(), 2u);
}

TEST(ServiceTest, AddClientRawStoresUnderReportedID) {
  Calls calls;
  Service s([](std::string_view) {});
  auto b = Bundle(&calls, 9);
  EXPECT_FALSE(s.AddClientRaw(b));
  EXPECT_EQ(*s.Get(9), b);
  EXPECT_TRUE(calls.Take().empty());  // neither opened nor provisioned
  EXPECT_EQ(s.AddClientRaw(std::make_shared<Client>()), ErrNoMember);
  EXPECT_EQ(s.Get(0).error(), ErrClusterNotFound);
}

TEST(ServiceTest, UserFanOutLogsOneEntryForAllFailures) {
  Calls calls;
  Lines log;
  Service s(log.Sink());
  auto ok = Bundle(&calls, 1);
  MetaOf(*ok).users = {{"ann@example.com"}};
  s.Put(1, ok);
  auto broken = Bundle(&calls, 2);
  AuthOf(*broken).fail = base::Error::New("dial tcp: refused");
  MetaOf(*broken).users = {{"ann@example.com"}};
  s.Put(2, broken);
  models::User u;
  u.Email = "ann@example.com";
  u.Hash = "$2a$10$hash";
  s.AddUser(u);
  EXPECT_THAT(calls.Take(), ElementsAre("AddUserWithHash ann@example.com $2a$10$hash",
                                        "AddUserWithHash ann@example.com $2a$10$hash"));
  const std::string all = log.All();
  EXPECT_THAT(all, HasSubstr("Adding user ann@example.com to cluster 1"));
  EXPECT_THAT(all, HasSubstr("Adding user ann@example.com to cluster 2"));
  EXPECT_THAT(log.lines.back(), HasSubstr("Cluster ID: 2 - Err: dial tcp: refused\n"));
  EXPECT_THAT(log.lines.back(), Not(HasSubstr("Cluster ID: 1")));

  log.lines.clear();
  s.ChangePassword(u);
  EXPECT_THAT(calls.Take(), ElementsAre("ChangePassword ann@example.com $2a$10$hash",
                                        "ChangePassword ann@example.com $2a$10$hash"));
  EXPECT_THAT(log.All(), HasSubstr("Change password ann@example.com on cluster 2"));
  EXPECT_THAT(log.lines.back(), HasSubstr("Cluster ID: 2 - Err: dial tcp: refused\n"));
}

// A new password hash goes only to the clusters whose cached meta data lists
// a cluster user of the e-mail address, compared exactly; a meta client that
// cannot tell, or a bundle without one, is passed over. The log names each
// cluster either way, and a cluster passed over is no failure.
TEST(ServiceTest, PasswordChangeGoesOnlyWhereTheUserIsListed) {
  struct Case {
    const char* name;
    std::uint64_t id;
    std::optional<std::vector<std::string>> users;  // none: the fake does not say
    bool sent;
  };
  const Case cases[] = {
      {"lists him", 1, std::vector<std::string>{"root", "ann@example.com"}, true},
      {"lists others only", 2, std::vector<std::string>{"root"}, false},
      {"lists another spelling", 3, std::vector<std::string>{"Ann@example.com", "ann@example.com "}, false},
      {"lists nobody", 4, std::vector<std::string>{}, false},
      {"cannot tell", 5, std::nullopt, false},
  };
  Calls calls;
  Lines log;
  Service s(log.Sink());
  for (const Case& c : cases) {
    auto b = Bundle(&calls, c.id);
    MetaOf(*b).users = c.users;
    s.Put(c.id, b);
  }
  s.Put(6, std::make_shared<Client>(nullptr, std::make_shared<FakeAuth>(&calls), nullptr, nullptr));
  models::User u;
  u.Email = "ann@example.com";
  u.Hash = "$2a$10$hash";
  s.ChangePassword(u);
  EXPECT_THAT(calls.Take(), ElementsAre("ChangePassword ann@example.com $2a$10$hash"));
  const std::string all = log.All();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = fmt::format("Change password ann@example.com on cluster {}", c.id);
    const std::string passed = fmt::format(
        "Not sending the new password of ann@example.com to cluster {}: its meta data lists no such user", c.id);
    EXPECT_EQ(all.find(sent) != std::string::npos, c.sent) << all;
    EXPECT_EQ(all.find(passed) != std::string::npos, !c.sent) << all;
  }
  EXPECT_THAT(all, HasSubstr("Not sending the new password of ann@example.com to cluster 6"));
  EXPECT_THAT(all, Not(HasSubstr("Cluster ID:")));

  // A new user's account still goes to every cluster that has a user API.
  s.AddUser(u);
  EXPECT_EQ(calls.Take().size(), 6u);
}

// No fan-out sends a cluster nobody has claimed anything: not a console
// user's name, hash or password, nor a requester's name. A configured cluster
// is claimed from the start, a registered one once a console user is linked
// to it. Claimed clusters get what each fan-out sends, as before.
TEST(ServiceTest, FanOutsPassOverClustersNobodyClaimed) {
  using LinkRead = std::function<void(Service&)>;
  struct Links {
    const char* name;
    LinkRead install;
    std::set<std::uint64_t> claimed;
  };
  // 10 is configured, 20 linked, 30 registered by anyone.
  const Links links[] = {
      {"links read in one go",
       [](Service& s) {
         s.SetClaimCheck([](std::uint64_t id) { return id == 20; });
         s.SetLinkedClusters([](const std::vector<std::uint64_t>& among) -> base::Result<std::set<std::uint64_t>> {
           std::set<std::uint64_t> out;
           for (std::uint64_t id : among)
             if (id == 20) out.insert(id);
           return out;
         });
       },
       {10, 20}},
      {"links read cluster by cluster",
       [](Service& s) {
         s.SetClaimCheck([](std::uint64_t id) { return id == 20; });
         s.SetLinkedClusters(nullptr);
       },
       {10, 20}},
  };
  struct FanOut {
    const char* name;
    std::function<void(Service&, const models::User&)> run;
    std::vector<std::string> sent;  // what each claimed cluster is asked
  };
  const FanOut fan_outs[] = {
      {"AddUser", [](Service& s, const models::User& u) { s.AddUser(u); },
       {"AddUserWithHash ann@example.com $2a$10$hash"}},
      {"ChangePassword", [](Service& s, const models::User& u) { s.ChangePassword(u); },
       {"ChangePassword ann@example.com $2a$10$hash"}},
      {"AssignRole", [](Service& s, const models::User& u) { s.AssignRole("", u.Email, "Ops"); },
       {"Roles", "CreateRole Ops", "AssignRole ann@example.com Ops"}},
      {"AssignRole for a requester", [](Service& s, const models::User& u) { s.AssignRole(u.Email, "bo", "Ops"); },
       {"Authorized ann@example.com _internal 4", "Roles", "CreateRole Ops", "AssignRole bo Ops"}},
      {"AssignPermissionToRole",
       [](Service& s, const models::User& u) { s.AssignPermissionToRole(u.Email, "Ops", "db1", Permission::ReadData); },
       {"Authorized ann@example.com _internal 4", "Roles", "CreateRole Ops", "Grant Ops|db1|8"}},
  };
  models::User u;
  u.Email = "ann@example.com";
  u.Hash = "$2a$10$hash";
  FactoryScope f;
  f.clusters = {{"configured:8091", 10}};
  config::MetaConfig m;
  m.URLs = {"configured:8091"};
  for (const Links& l : links) {
    SCOPED_TRACE(l.name);
    Lines log;
    auto s = NewService({m}, nullptr, log.Sink());
    s->WaitForInit();
    l.install(*s);
    std::map<std::uint64_t, Calls> calls;
    for (std::uint64_t id : {10, 20, 30}) {
      auto b = Bundle(&calls[id], id);
      MetaOf(*b).users = {{"root", "ann@example.com"}};  // whatever its sender wrote
      s->Put(id, b);
    }
    for (const FanOut& fo : fan_outs) {
      SCOPED_TRACE(fo.name);
      fo.run(*s, u);
      for (auto& [id, asked] : calls) {
        if (l.claimed.contains(id)) {
          EXPECT_EQ(asked.Take(), fo.sent) << "cluster " << id;
        } else {
          EXPECT_THAT(asked.Take(), ElementsAre()) << "cluster " << id;
        }
      }
    }
    const std::string all = log.All();
    EXPECT_THAT(all, Not(HasSubstr("on cluster 30")));
    EXPECT_THAT(all, Not(HasSubstr("to cluster 30")));
    EXPECT_THAT(all, HasSubstr(fmt::format("Not sending the new password of ann@example.com to {} nobody has claimed",
                                           l.claimed.size() == 2 ? "1 cluster" : "2 clusters")));
    EXPECT_FALSE(s->Close());
  }
}

// A console store that fails to tell which clusters are linked is not taken
// for one that finds no link. Each fan-out logs the store's error and asks
// again; the configured cluster is sent the change at once, the linked one
// once the store answers, the one nobody claimed never. When the store does
// not answer within claims-retry-timeout, or the service is closed while it
// waits, the clusters it did not tell about are sent nothing and the log
// names them.
TEST(ServiceTest, FanOutsAskAgainWhileTheStoreCannotTellTheClaims) {
  const base::Error locked = base::Error::New("database is locked");
  struct FanOut {
    const char* name;
    std::function<void(Service&, const models::User&)> run;
    std::string sent;      // what a claimed cluster is asked first
    std::string retrying;  // the change as the log names it
    std::string unsent;    // the log's line on the clusters never told about
  };
  const FanOut fan_outs[] = {
      {"AddUser", [](Service& s, const models::User& u) { s.AddUser(u); }, "AddUserWithHash ann@example.com $2a$10$hash",
       "user ann@example.com", "Not adding user ann@example.com to clusters 20, 30: "},
      {"ChangePassword", [](Service& s, const models::User& u) { s.ChangePassword(u); },
       "ChangePassword ann@example.com $2a$10$hash", "the new password of ann@example.com",
       "Not sending the new password of ann@example.com to clusters 20, 30: "},
      {"AssignRole", [](Service& s, const models::User& u) { s.AssignRole("", u.Email, "Ops"); }, "Roles",
       "the change of role Ops", "Not changing role Ops on clusters 20, 30: "},
  };
  models::User u;
  u.Email = "ann@example.com";
  u.Hash = "$2a$10$hash";
  FactoryScope f;
  f.clusters = {{"configured:8091", 10}};
  config::MetaConfig m;
  m.URLs = {"configured:8091"};
  struct Setup {
    Lines log;
    std::shared_ptr<Service> s;
    std::map<std::uint64_t, Calls> calls;
    std::atomic<int> reads{0};
  };
  // 10 is configured, 20 linked, 30 registered by anyone; the store fails
  // its first `failures` reads of the links (all of them with -1).
  auto setup = [&](Setup& t, int failures, std::function<void(Setup&)> on_read = nullptr) {
    t.s = NewService({m}, nullptr, t.log.Sink());
    t.s->WaitForInit();
    t.s->SetClaimCheck([](std::uint64_t id) { return id == 20; });
    t.s->SetLinkedClusters([&t, failures, on_read, locked](const std::vector<std::uint64_t>&)
                               -> base::Result<std::set<std::uint64_t>> {
      const int n = ++t.reads;
      if (on_read) on_read(t);
      if (failures < 0 || n <= failures) return base::Fail(locked);
      return std::set<std::uint64_t>{20};
    });
    for (std::uint64_t id : {10, 20, 30}) {
      auto b = Bundle(&t.calls[id], id);
      MetaOf(*b).users = {{"root", "ann@example.com"}};
      t.s->Put(id, b);
    }
  };

  // The store answers at the second read: the configured cluster had the
  // change before it, the linked one after.
  {
    SetLimits(Limits{});
    Setup t;
    bool configured_first = false;
    setup(t, 1, [&](Setup& t) {
      if (t.reads == 2) {
        std::lock_guard<std::mutex> l(t.calls[10].mu);
        configured_first = t.calls[20].v.empty() && !t.calls[10].v.empty();
      }
    });
    t.s->ChangePassword(u);
    EXPECT_TRUE(configured_first);
    EXPECT_EQ(t.reads, 2);
    for (std::uint64_t id : {10, 20})
      EXPECT_THAT(t.calls[id].Take(), ElementsAre("ChangePassword ann@example.com $2a$10$hash")) << id;
    EXPECT_THAT(t.calls[30].Take(), ElementsAre());
    const std::string all = t.log.All();
    EXPECT_THAT(all, HasSubstr("Unable to read from the console store which clusters are claimed, to send them the new "
                               "password of ann@example.com: database is locked; trying again for up to 5m0s "
                               "(claims-retry-timeout)"));
    EXPECT_THAT(all, HasSubstr("Read from the console store which clusters are claimed at try 2: sending them the new "
                               "password of ann@example.com"));
    EXPECT_THAT(all, HasSubstr("Not sending the new password of ann@example.com to 1 cluster nobody has claimed"));
    EXPECT_THAT(all, Not(HasSubstr("did not tell")));
    EXPECT_FALSE(t.s->Close());
  }

  // The store never answers within the bound: every fan-out names the
  // clusters it sent nothing, with the store's error.
  {
    Limits limits;
    limits.claims_retry_timeout = base::kMillisecond;
    SetLimits(limits);
    Setup t;
    setup(t, -1);
    for (const FanOut& fo : fan_outs) {
      SCOPED_TRACE(fo.name);
      fo.run(*t.s, u);
      EXPECT_EQ(t.calls[10].Take().front(), fo.sent);
      for (std::uint64_t id : {20, 30}) EXPECT_THAT(t.calls[id].Take(), ElementsAre()) << id;
      const std::string all = t.log.All();
      EXPECT_THAT(all, HasSubstr("Unable to read from the console store which clusters are claimed, to send them " +
                                 fo.retrying + ": database is locked"));
      EXPECT_THAT(all, HasSubstr(fo.unsent + "the console store did not tell within claims-retry-timeout (1ms) "
                                             "whether a console user is linked to them: database is locked"));
    }
    const std::string all = t.log.All();
    EXPECT_THAT(all, HasSubstr("to clusters 20, 30: the console store did not tell within claims-retry-timeout (1ms) "
                               "whether a console user is linked to them: database is locked; they keep the old "
                               "password"));
    EXPECT_THAT(all, Not(HasSubstr("nobody has claimed")));
    EXPECT_FALSE(t.s->Close());
  }

  // Closed while it waits for the store, a fan-out ends at once, sending
  // nothing more.
  {
    SetLimits(Limits{});
    Setup t;
    setup(t, -1);
    std::thread reset([&] { t.s->ChangePassword(u); });
    EXPECT_TRUE(Eventually([&] { return t.log.All().find("trying again") != std::string::npos; }));
    EXPECT_FALSE(t.s->Close());
    reset.join();
    EXPECT_THAT(t.calls[20].Take(), ElementsAre());
    EXPECT_THAT(t.log.All(), HasSubstr("Not sending the new password of ann@example.com to clusters 20, 30: the "
                                       "console store did not tell before the console was closed"));
  }
  SetLimits(Limits{});
}

TEST(ServiceTest, RoleFanOutChecksRequesterAndCreatesMissingRole) {
  Calls calls;
  Lines log;
  Service s(log.Sink());
  auto b = Bundle(&calls, 5);
  s.Put(5, b);

  // No requester: no check; the role is missing, so it is created first.
  s.AssignRole("", "ann@example.com", "Ops");
  EXPECT_THAT(calls.Take(), ElementsAre("Roles", "CreateRole Ops", "AssignRole ann@example.com Ops"));

  // The role exists: only the operation runs.
  AuthOf(*b).roles = {"Ops"};
  s.AssignPermissionToRole("", "Ops", "db1", Permission::ReadData);
  EXPECT_THAT(calls.Take(), ElementsAre("Roles", "Grant Ops|db1|8"));

  // A requester the cluster refuses: nothing else is sent, one entry logged.
  AuthOf(*b).authorized = false;
  s.AssignRole("bob", "ann@example.com", "Ops");
  EXPECT_THAT(calls.Take(), ElementsAre("Authorized bob _internal 4"));
  EXPECT_THAT(log.lines.back(), HasSubstr("Cluster ID: 5 - Err: bob is not authorized to create roles\n"));
}

TEST(ServiceTest, CloseGathersEveryFailure) {
  Calls calls;
  Service s([](std::string_view) {});
  EXPECT_TRUE(s.WaitReady(std::chrono::milliseconds(0)));
  EXPECT_FALSE(s.Close());
  std::vector<std::shared_ptr<Client>> bs = {Bundle(&calls, 1), Bundle(&calls, 2), Bundle(&calls, 3)};
  MetaOf(*bs[1]).close_err = base::Error::New("boom");
  MetaOf(*bs[2]).close_err = base::Error::New("bang");
  for (auto& b : bs) s.Put(MetaOf(*b).cluster, b);
  base::Error err = s.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Cluster ID: 2 - Err: boom\nCluster ID: 3 - Err: bang\n");
  const ClusterError* ce = err.As<ClusterError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_TRUE(ce->Present());
  EXPECT_EQ(s.Size(), 3u);  // entries stay
}

class StartUpTest : public models::testing::StoreTest {};

void Insert(models::Connection& db, const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  ASSERT_FALSE(db.Transaction([&](models::Tx& tx) -> base::Error {
    for (const auto& [cluster, node, host] : rows) {
      models::Product p;
      p.ClusterID = cluster;
      p.NodeID = node;
      p.Host = host;
      p.Name = "meta";
      if (base::Error err = models::Create(tx, p)) return err;
    }
    return {};
  }));
}

TEST_P(StartUpTest, ConnectsRegisteredGroupsThenConfiguredClusters) {
  Migrate();
  Insert(db(), {{"7", "1", "a:8091"},
                {"-2", "3", "https://c:8091"},
                {"7", "2", "https://b:8091"},
                {"8", "4", "http://"},
                {"9", "5", "httpd-meta:8091"},
                {"11", "6", "http://admin:secret@down:8091"}});
  FactoryScope f;
  f.clusters = {{"a:8091", 7}, {"c:8091", 77}, {"httpd-meta:8091", 9}, {"new1:8091", 42}, {"known:8091", 43}};
  Insert(db(), {{"43", "0", "known:8091"}});
  config::MetaConfig fresh, known, down;
  fresh.URLs = {"new1:8091", "new2:8091"};
  known.URLs = {"known:8091"};
  down.URLs = {"gone:8091", "gone2:8091"};
  Lines log;
  Limits limits;
  limits.retry_interval = base::kHour;  // no second attempt within the test
  SetLimits(limits);
  auto s = NewService({fresh, known, down}, store_.shared(), log.Sink());
  ASSERT_TRUE(s->WaitReady(std::chrono::seconds(30)));
  SetLimits(Limits{});
  const std::string all = log.All();

  // Phase 1: one bundle per cluster ID text; the first URL decides TLS.
  // Stored clusters are connected on the share of the reply budget for
  // clusters not connected yet, as registrations are; configured ones not.
  // Start-up ends once each has been tried.
  std::vector<std::pair<std::vector<std::string>, bool>> made;
  std::vector<bool> unregistered;
  for (const auto& m : f.made) {
    made.emplace_back(m.addresses, m.tls);
    unregistered.push_back(m.unregistered);
  }
  using P = std::pair<std::vector<std::string>, bool>;
  ASSERT_GE(made.size(), 7u) << all;
  // Stored clusters that nobody has claimed are connected on the shared
  // threads while the configured ones are.
  std::vector<P> stored, configured;
  for (std::size_t i = 0; i < made.size(); ++i) (unregistered[i] ? stored : configured).push_back(made[i]);
  // Cluster 43 is configured too, and so claimed once its configured
  // connection is made: its stored row is connected unclaimed only when its
  // turn comes first, and otherwise after the configured one, as claimed.
  const P known43{{"known:8091"}, false};
  if (std::find(stored.begin(), stored.end(), known43) == stored.end()) {
    auto first = std::find(configured.begin(), configured.end(), known43);
    auto second = first == configured.end() ? first : std::find(first + 1, configured.end(), known43);
    if (second != configured.end()) {
      stored.push_back(*second);
      configured.erase(second);
    }
  }
  EXPECT_THAT(stored,
              ::testing::UnorderedElementsAre(P{{"a:8091", "b:8091"}, false}, P{{"c:8091"}, true},
                                              P{{"httpd-meta:8091"}, false}, P{{"down:8091"}, false},
                                              P{{"known:8091"}, false}));
  EXPECT_THAT(all, HasSubstr("Malformed node url in db: err:"));
  // The failed group is logged without the password of its URL.
  EXPECT_THAT(all, HasSubstr("Err establishing connection to meta node at [http://xxxxx@down:8091] : err: "
                             "connection refused"));
  EXPECT_THAT(all, Not(HasSubstr("secret")));
  EXPECT_TRUE(s->Get(7).has_value());
  EXPECT_TRUE(s->Get(9).has_value());
  // Rows stored under another cluster ID than the nodes report connect
  // nothing: they would hand that cluster to whoever wrote them. The row's
  // negative text is the store's spelling of 2^64 - 2, and told as that.
  EXPECT_FALSE(s->Get(77).has_value());
  EXPECT_THAT(all, HasSubstr("the meta node reports cluster 77, not 18446744073709551614"));

  // Phase 2, in configuration order.
  EXPECT_THAT(configured,
              ElementsAre(P{{"new1:8091", "new2:8091"}, false}, P{{"known:8091"}, false},
                          P{{"gone:8091", "gone2:8091"}, false}));
  EXPECT_THAT(all, HasSubstr("Added cluster 42 at new1:8091, new2:8091"));
  EXPECT_THAT(all, Not(HasSubstr("Added cluster 43")));
  EXPECT_THAT(all, HasSubstr("Unable to contact any meta server at gone:8091,gone2:8091: err: connection refused"));
  EXPECT_TRUE(s->Get(42).has_value());
  EXPECT_TRUE(s->Get(43).has_value());

  ASSERT_FALSE(db().Transaction([&](models::Tx& tx) -> base::Error {
    auto added = models::All<models::Product>(tx, "cluster_id = ?", {models::Value(std::string("42"))});
    if (!added) return added.error();
    EXPECT_EQ(added->size(), 1u);
    if (added->size() == 1) {
      EXPECT_EQ((*added)[0].Host, "new1:8091");
      EXPECT_EQ((*added)[0].Name, "kestrodb");
      EXPECT_EQ((*added)[0].NodeID, "0");
    }
    auto n = models::Count(tx, "products", "cluster_id = ?", {models::Value(std::string("43"))});
    if (!n) return n.error();
    EXPECT_EQ(*n, 1);
    return {};
  }));
}

INSTANTIATE_TEST_SUITE_P(Dialects, StartUpTest,
                         ::testing::Values(models::Dialect::kSQLite, models::Dialect::kPostgres,
                                           models::Dialect::kMySQL),
                         models::testing::DialectParamName);

TEST(NewServiceTest, WithoutStoreConfiguredClustersStillConnect) {
  FactoryScope f;
  f.clusters = {{"a:8091", 3}};
  config::MetaConfig m;
  m.URLs = {"a:8091"};
  Lines log;
  auto s = NewService({m}, nullptr, log.Sink());
  s->WaitForInit();
  EXPECT_THAT(log.All(), HasSubstr("DB connection err: no console store connection"));
  EXPECT_THAT(log.All(), HasSubstr("Unable to register meta server: err: no console store connection"));
  EXPECT_TRUE(s->Get(3).has_value());
}

TEST(NewServiceTest, NothingToConnect) {
  Lines log;
  auto s = NewService({}, nullptr, log.Sink());
  ASSERT_TRUE(s->WaitReady(std::chrono::seconds(10)));
  EXPECT_THAT(log.All(), HasSubstr("No clusters to connect"));
}

TEST(NewServiceTest, LookupsFailUntilTheClusterIsConnected) {
  std::mutex gate;
  gate.lock();
  Calls calls;
  NewClient = [&](const std::vector<std::string>&, bool) -> base::Result<std::shared_ptr<Client>> {
    std::lock_guard<std::mutex> g(gate);  // the meta nodes answer once the gate opens
    return Bundle(&calls, 12);
  };
  config::MetaConfig m;
  m.URLs = {"slow:8091"};
  auto s = NewService({m}, nullptr, [](std::string_view) {});
  EXPECT_EQ(s->Get(12).error(), ErrClusterNotFound);
  EXPECT_FALSE(s->WaitReady(std::chrono::milliseconds(20)));
  gate.unlock();
  s->WaitForInit();
  EXPECT_TRUE(s->Get(12).has_value());
  NewClient = NewDefaultClient;
}

}  // namespace
}  // namespace metamaster

namespace metamaster {
namespace {

// The configuration's [clusters] table: defaults where it sets nothing, the
// values it sets, and a clear error for a value that does not read.
TEST(LimitsTest, ReadFromTheConfiguration) {
  auto none = LimitsFromConfig({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->open_timeout, 10 * base::kSecond);
  EXPECT_EQ(none->calls_per_cluster, 32u);
  EXPECT_EQ(none->snapshot_headroom_bytes, std::size_t{4} << 20);
  EXPECT_EQ(none->max_answer_bytes, std::size_t{16} << 20);

  config::ClustersConfig c;
  c.MaxAnswerBytes = 4096;
  c.RegistrationTimeout = "1m30s";
  c.Registrations = 3;
  c.PollTimeout = "250ms";
  c.SnapshotHeadroomBytes = 65536;
  c.MaxUnclaimedClusters = 50;
  c.UnclaimedPollThreads = 2;
  c.UnclaimedPollInterval = "1m";
  c.UnreachableMaxInterval = "2h";
  c.PollPause = "200ms";
  c.PollMaxPause = "5m";
  c.PollMinInterval = "100ms";
  auto set = LimitsFromConfig(c);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->open_timeout, 90 * base::kSecond);
  EXPECT_EQ(set->registrations, 3u);
  EXPECT_EQ(set->RegistrationsPerAddress(), 1u);  // half of them, at least one
  EXPECT_EQ(none->RegistrationsPerAddress(), 8u);
  c.RegistrationsPerAddress = 5;
  EXPECT_EQ(LimitsFromConfig(c)->RegistrationsPerAddress(), 5u);
  EXPECT_EQ(none->registration_waits, 64u);
  c.RegistrationWaits = 3;
  EXPECT_EQ(LimitsFromConfig(c)->registration_waits, 3u);
  EXPECT_EQ(set->poll_timeout, 250 * base::kMillisecond);
  EXPECT_EQ(set->retry_interval, 10 * base::kSecond);
  EXPECT_EQ(set->snapshot_headroom_bytes, 65536u);
  EXPECT_EQ(set->max_answer_bytes, 4096u);
  EXPECT_EQ(set->max_unclaimed_clusters, 50u);
  EXPECT_EQ(set->unclaimed_poll_threads, 2u);
  EXPECT_EQ(set->unclaimed_poll_interval, base::kMinute);
  EXPECT_EQ(set->unclaimed_poll_wait, base::kSecond);
  EXPECT_EQ(set->unreachable_max_interval, 2 * base::kHour);
  EXPECT_EQ(set->poll_pause, 200 * base::kMillisecond);
  EXPECT_EQ(set->poll_max_pause, 5 * base::kMinute);
  EXPECT_EQ(none->poll_pause, base::kSecond);
  EXPECT_EQ(none->poll_max_pause, base::kMinute);
  EXPECT_EQ(set->poll_min_interval, 100 * base::kMillisecond);
  EXPECT_EQ(none->poll_min_interval, 250 * base::kMillisecond);
  EXPECT_EQ(base::Backoff(base::kSecond, 1, base::kMinute), base::kSecond);
  EXPECT_EQ(base::Backoff(base::kSecond, 3, base::kMinute), 4 * base::kSecond);
  EXPECT_EQ(base::Backoff(base::kSecond, 40, base::kMinute), base::kMinute);

  for (auto bad : {std::function<void(config::ClustersConfig&)>([](auto& c) { c.RetryInterval = "soon"; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.ConnectTimeout = "-1s"; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.QueuePerCluster = -1; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.SnapshotHeadroomBytes = -1; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.MaxUnclaimedClusters = -1; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.MaxAnswerBytes = -1; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.RegistrationsPerAddress = -1; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.RegistrationWaits = -1; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.UnclaimedPollWait = "later"; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.PollPause = "-1s"; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.PollMaxPause = "never"; }),
                   // No spacing at all is no choice: 0 is refused, not taken as the default.
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.PollMinInterval = "0s"; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.PollMinInterval = "0"; }),
                   std::function<void(config::ClustersConfig&)>([](auto& c) { c.PollMinInterval = "-250ms"; })}) {
    config::ClustersConfig b;
    bad(b);
    auto r = LimitsFromConfig(b);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("[clusters] "));
  }
}

}  // namespace
}  // namespace metamaster
