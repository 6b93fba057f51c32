#include "actions/api/int/v1/clusters.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "actions/api/int/v1/api_test_util.h"
#include "actions/auth_client_test_util.h"
#include "base/wait_test_util.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/client.h"
#include "metamaster/fake_meta_test_util.h"
#include "metamaster/limits.h"
#include "models/tx.h"
#include "models/user_cluster_link.h"

namespace actions::api::int_::v1 {
namespace {

using ::testing::HasSubstr;
using base::testing::Eventually;
using testing::Json;

constexpr char kUsers[] = R"({"users":[{"name":"ops","permissions":{"":["ViewAdmin"],"db1":["ReadData"]}},)"
                          R"({"name":"bare"}]})";
constexpr char kCluster[] =
    R"({"data":[{"tcpAddr":"10.0.0.1:8088","httpAddr":"10.0.0.1:8086","id":1,"status":"joined"},)"
    R"({"tcpAddr":"10.0.0.2:8088","httpAddr":"","id":2,"status":"joined"},)"
    R"({"tcpAddr":"10.0.0.3:8088","httpAddr":"10.0.0.3:8086","id":3,"status":"left"},)"
    R"({"tcpAddr":"10.0.0.4:8088","httpAddr":"10.0.0.4:8086","id":4,"status":"joined"}],)"
    R"("meta":[{"addr":"10.0.0.9:8091"}]})";
constexpr char kShards[] =
    R"([{"id":"11","database":"db1","retention-policy":"autogen","replica-n":2,"shard-group-id":"3",)"
    R"("start-time":"2026-01-01T00:00:00Z","end-time":"2026-01-08T00:00:00Z","expire-time":"0001-01-01T00:00:00Z",)"
    R"("truncated-at":"0001-01-01T00:00:00Z","owners":[{"id":"1","tcpAddr":"10.0.0.1:8088"}]}])";

// A meta node of our own answering the user list and the control API.
class ClustersAPI : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    SetCluster(kCluster);
    auto client = metamaster::NewDefaultClient({meta.addr()}, false);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    metamaster::M = std::make_shared<metamaster::Service>();
    metamaster::M->Put(1, *client);
  }
  void SetCluster(std::string cluster) {
    meta.Answer([cluster](web::Request& r, web::ResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      if (r.path == "/user") return w.Write(kUsers), void();
      if (r.path == "/show-cluster") return w.Write(cluster), void();
      if (r.path == "/show-shards") return w.Write(kShards), void();
      w.WriteHeader(404);
    });
  }

  metamaster::fakemeta::FakeMeta meta;
};

TEST_F(ClustersAPI, ListWithoutUsersIsOpenOnlyOnFirstRun) {
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters").body, "[]");
  AddProduct("1", "meta-a", "main");
  AddProduct("1", "meta-b", "other name");  // same cluster: one entry, from the first row
  AddProduct("2", "meta-c");                // not connected
  AddProduct("abc", "meta-d");              // not a cluster ID
  auto r = Do("GET", "/api/int/v1/clusters");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Parse(r);
  ASSERT_EQ(j.size(), 3u);
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cluster_id", "node_id", "host", "admin_url", "name", "display_name",
                                            "version", "created_at", "updated_at", "cluster_users"}));
  EXPECT_EQ(j[0]["node_id"], "meta-a");
  EXPECT_EQ(j[0]["display_name"], "main");
  EXPECT_EQ(j[0]["cluster_users"].dump(),
            R"([{"name":"ops","permissions":{"":["ViewAdmin"],"db1":["ReadData"]}},{"name":"bare"}])");
  EXPECT_TRUE(j[1]["cluster_users"].is_null());
  EXPECT_EQ(j[2]["cluster_id"], "abc");
  EXPECT_TRUE(j[2]["cluster_users"].is_null());

  // Once a console user exists, the list needs a signed-in user.
  models::User u = AddUser("u@example.com");
  auto anon = Send("GET", "/api/int/v1/clusters", {{"Content-Type", "application/json"}});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"error":"Unauthorized Access"})");
  // The route has no content-type default: a request without one gets the
  // page.
  auto page = Do("GET", "/api/int/v1/clusters");
  EXPECT_EQ(page.status, 401);
  EXPECT_THAT(page.body, ::testing::HasSubstr("<html"));
  EXPECT_EQ(Parse(Do("GET", "/api/int/v1/clusters", SignIn(u))).size(), 0u) << "no link, no cluster";
  models::UserClusterLink link;
  link.UserID = u.ID;
  link.ClusterID = "2";
  link.ClusterUser = "ops";
  Insert(link);
  Json linked = Parse(Do("GET", "/api/int/v1/clusters", SignIn(u)));
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["cluster_id"], "2");
  EXPECT_EQ(Parse(Do("GET", "/api/int/v1/clusters", SignIn(AddUser("root@example.com", true)))).size(), 3u);
}

TEST_F(ClustersAPI, MembershipNodesAndShards) {
  AddProduct("1", "meta-a");
  std::string cookie = SignIn(AddUser("u@example.com", true));

  auto shown = Do("GET", "/api/int/v1/clusters/1", cookie);
  ASSERT_EQ(shown.status, 200) << shown.body;
  Json cluster = Parse(shown);
  EXPECT_EQ(cluster["data"].size(), 4u);
  EXPECT_EQ(cluster["data"][0]["status"], "joined");
  EXPECT_EQ(cluster["meta"][0]["addr"], "10.0.0.9:8091");

  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/1/nodes", cookie).body, R"(["10.0.0.1:8086","10.0.0.4:8086"])");
  auto shards = Parse(Do("GET", "/api/int/v1/clusters/1/show-shards", cookie));
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(shards[0]["id"], "11");
  EXPECT_EQ(shards[0]["owners"][0]["tcpAddr"], "10.0.0.1:8088");

  SetCluster(R"({"data":[{"tcpAddr":"10.0.0.3:8088","httpAddr":"10.0.0.3:8086","id":3,"status":"left"}],"meta":[]})");
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/1/nodes", cookie).body, "null");

  // A cluster the registry does not hold.
  metamaster::M = std::make_shared<metamaster::Service>();
  auto missing = Do("GET", "/api/int/v1/clusters/1/nodes", cookie);
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(missing.body, HasSubstr("Cluster Not Found"));
}

TEST_F(ClustersAPI, RenameSetsEveryRowOfTheCluster) {
  AddProduct("7", "meta-a", "old");
  AddProduct("7", "meta-b", "old");
  AddProduct("8", "meta-c", "eight");
  // A user who is not linked to the cluster may not rename it; one linked to
  // it may, as an administrator may.
  models::User member = AddUser("member@example.com");
  models::UserClusterLink link;
  link.UserID = member.ID;
  link.ClusterID = "8";
  link.ClusterUser = "ops";
  Insert(link);
  const std::string member_cookie = SignIn(member);
  EXPECT_EQ(Do("PUT", "/api/int/v1/clusters/7", member_cookie, R"({"display_name":"mine"})").status, 403);
  EXPECT_EQ(All<models::Product>()[0].DisplayName, "old");
  auto renamed = Do("PUT", "/api/int/v1/clusters/8", member_cookie, R"({"display_name":"mine"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(All<models::Product>()[2].DisplayName, "mine");
  std::string cookie = SignIn(AddUser("u@example.com", true));
  auto r = Do("PUT", "/api/int/v1/clusters/7", cookie, R"({"display_name":"prod","cluster_id":"8","id":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Parse(r);
  EXPECT_EQ(j["display_name"], "prod");
  EXPECT_EQ(j["cluster_id"], "7");
  EXPECT_EQ(j["node_id"], "meta-a");
  auto rows = All<models::Product>();
  EXPECT_EQ(rows[0].DisplayName, "prod");
  EXPECT_EQ(rows[1].DisplayName, "prod");
  EXPECT_EQ(rows[2].DisplayName, "mine");
  EXPECT_EQ(Do("PUT", "/api/int/v1/clusters/9", cookie, R"({"display_name":"x"})").status, 404);
  // A name longer than its column is refused, naming the field; nothing
  // changes.
  auto long_name = Do("PUT", "/api/int/v1/clusters/7", cookie, R"({"display_name":")" + std::string(256, 'n') + "\"}");
  EXPECT_EQ(long_name.status, 400) << long_name.body;
  EXPECT_TRUE(Parse(long_name)["errors"].contains("display_name")) << long_name.body;
  EXPECT_EQ(All<models::Product>()[0].DisplayName, "prod");
}

// A meta client whose cached meta data lists `count` users; it counts the
// lists copied and the moves into the share of unclaimed clusters.
class ManyUsersMeta : public metamaster::MetaClient {
 public:
  explicit ManyUsersMeta(std::uint64_t id, std::size_t count = 0) : id_(id), count_(count) {}
  base::Error Close() override { return {}; }
  std::uint64_t ClusterID() const override { return id_; }
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view, const kestrodb::services::meta::RetentionPolicyInfo&) override {
    return std::optional<kestrodb::services::meta::DatabaseInfo>();
  }
  std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const override { return {}; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return {}; }
  std::optional<std::vector<metamaster::MetaUser>> CachedUsers() const override {
    copies++;
    return std::vector<metamaster::MetaUser>(count_, metamaster::MetaUser{"someone", {}});
  }
  bool KeepOnUnclaimedShare() override {
    moved++;
    return true;
  }
  mutable std::atomic<int> copies{0};
  std::atomic<int> moved{0};

 private:
  std::uint64_t id_;
  std::size_t count_;
};

// Whether the test store links a console user to the cluster, as the
// server's claim check reads it.
metamaster::Service::ClaimCheck StoreLinks(models::Connection& db) {
  return [&db](std::uint64_t id) {
    bool linked = false;
    (void)db.Transaction([&](models::Tx& tx) -> base::Error {
      auto any = models::ClusterHasLinks(tx, std::to_string(id));
      linked = any && *any;
      return {};
    });
    return linked;
  };
}

// What a cluster nobody has claimed sends does not reach the list: its
// entry shows no users, and neither its meta nodes nor its cached meta data
// are read, however many users it lists. Linked, it shows its users.
TEST_F(ClustersAPI, AnUnclaimedClusterShowsNoUsersHoweverManyItSends) {
  auto greedy = std::make_shared<ManyUsersMeta>(2, 100000);
  metamaster::M->Put(2, std::make_shared<metamaster::Client>(greedy, nullptr, nullptr, nullptr));
  metamaster::M->SetClaimCheck(StoreLinks(store.db()));
  AddProduct("1", "meta-a");
  AddProduct("2", "meta-b");
  const models::User admin = AddUser("root@example.com", true);
  const std::string cookie = SignIn(admin);
  models::UserClusterLink link;
  link.UserID = admin.ID;
  link.ClusterID = "1";
  link.ClusterUser = "ops";
  Insert(link);

  for (int i = 0; i < 3; i++) {
    auto r = Do("GET", "/api/int/v1/clusters", cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_LT(r.body.size(), 1000u);
    Json j = Parse(r);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["cluster_users"].size(), 2u);
    EXPECT_TRUE(j[1]["cluster_users"].is_null());
  }
  EXPECT_EQ(greedy->copies.load(), 0);

  // Cluster 2 has no user API: once linked, its first list finds no answer
  // and the next shows the users of its cached meta data.
  link.ID = 0;
  link.ClusterID = "2";
  Insert(link);
  EXPECT_TRUE(Parse(Do("GET", "/api/int/v1/clusters", cookie))[1]["cluster_users"].is_null());
  auto r = Do("GET", "/api/int/v1/clusters", cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r)[1]["cluster_users"].size(), 100000u);
  EXPECT_EQ(greedy->copies.load(), 1);
}

// The user APIs of many clusters, whose calls return one at a time as the
// test lets them: it counts the calls, those in at once, the most in at once
// and the threads they came on.
class TurnUsers {
 public:
  std::shared_ptr<metamaster::AuthClient> For(std::string user) {
    struct Auth : actions::testing::UnexpectedAuthClient {
      TurnUsers* turns = nullptr;
      std::string user;
      base::Result<std::vector<metamaster::MetaUser>> Users() override { return turns->take(user); }
    };
    auto a = std::make_shared<Auth>();
    a->turns = this;
    a->user = std::move(user);
    return a;
  }
  // Lets `n` more calls return, in the order they came.
  void Let(int n) {
    std::lock_guard l(mu_);
    let_ += n;
    cv_.notify_all();
  }
  int calls() const { return get(calls_); }
  int most() const { return get(most_); }
  std::size_t threads() const {
    std::lock_guard l(mu_);
    return threads_.size();
  }
  void ClearThreads() {
    std::lock_guard l(mu_);
    threads_.clear();
  }

 private:
  base::Result<std::vector<metamaster::MetaUser>> take(const std::string& user) {
    std::unique_lock l(mu_);
    const int mine = ++calls_;
    most_ = std::max(most_, ++in_);
    threads_.insert(std::this_thread::get_id());
    cv_.wait_for(l, base::testing::kTestWaitLimit, [&] { return let_ >= mine; });
    --in_;
    return std::vector<metamaster::MetaUser>{{user, {}}};
  }
  int get(const int& v) const {
    std::lock_guard l(mu_);
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, in_ = 0, most_ = 0, let_ = 0;
  std::set<std::thread::id> threads_;
};

// The list asks only the claimed clusters, at most the bound of calls at
// once on as many threads, whatever the number of clusters: here five
// linked clusters beside forty that registered themselves and that nobody
// linked, which take no call, no read of their cached meta data and no
// store statement of their own. A list that comes while the calls are out
// answers at once from what the registry knows.
TEST_F(ClustersAPI, AListCallsOnlyClaimedClustersAndAtMostTheBoundAtOnce) {
  metamaster::Limits limits;
  limits.list_calls = 2;
  metamaster::SetLimits(limits);
  metamaster::M = std::make_shared<metamaster::Service>();
  metamaster::M->SetClaimCheck(StoreLinks(store.db()));
  TurnUsers users;
  const models::User admin = AddUser("root@example.com", true);
  const std::string cookie = SignIn(admin);
  std::vector<std::shared_ptr<ManyUsersMeta>> metas;
  auto put = [&](std::uint64_t id) {
    metas.push_back(std::make_shared<ManyUsersMeta>(id, 1));
    auto client = std::make_shared<metamaster::Client>(metas.back(), users.For(fmt::format("u{}", id)), nullptr, nullptr);
    client->call_limits.auth = 0;  // the list waits for every call
    metamaster::M->Put(id, client);
    AddProduct(std::to_string(id), "meta-" + std::to_string(id));
  };
  for (std::uint64_t id = 11; id <= 15; id++) {
    put(id);
    models::UserClusterLink link;
    link.UserID = admin.ID;
    link.ClusterID = std::to_string(id);
    link.ClusterUser = "ops";
    Insert(link);
  }
  // The claimed clusters alone: what the list costs the store.
  users.Let(5);
  std::uint64_t before = models::StatementsRun();
  auto r = Do("GET", "/api/int/v1/clusters", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::uint64_t claimed_only = models::StatementsRun() - before;
  EXPECT_EQ(users.calls(), 5);

  for (std::uint64_t id = 100; id < 140; id++) put(id);
  users.Let(5);
  before = models::StatementsRun();
  r = Do("GET", "/api/int/v1/clusters", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(models::StatementsRun() - before, claimed_only) << "a store statement per entry";
  Json j = Parse(r);
  ASSERT_EQ(j.size(), 45u);
  for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(j[i]["cluster_users"][0]["name"], fmt::format("u{}", 11 + i)) << i;
  for (std::size_t i = 5; i < 45; i++) EXPECT_TRUE(j[i]["cluster_users"].is_null()) << i;
  EXPECT_EQ(users.calls(), 10);

  // Held calls: two out, three waiting for their turn.
  users.ClearThreads();
  web::testing::Reply held;
  // (Off the test thread, without the request log, which one thread keeps.)
  std::thread listing(
      [&] { held = web::testing::Do(server->port(), "GET", "/api/int/v1/clusters", {{"Cookie", cookie}}, ""); });
  ASSERT_TRUE(Eventually([&] { return users.calls() == 12; }));
  // Meanwhile another list answers from the cached meta data of each
  // claimed cluster, without calls of its own.
  Json meanwhile = Parse(Do("GET", "/api/int/v1/clusters", cookie));
  ASSERT_EQ(meanwhile.size(), 45u);
  for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(meanwhile[i]["cluster_users"][0]["name"], "someone") << i;
  for (std::size_t i = 5; i < 45; i++) EXPECT_TRUE(meanwhile[i]["cluster_users"].is_null()) << i;
  users.Let(5);
  listing.join();
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(Parse(held)[4]["cluster_users"][0]["name"], "u15");
  EXPECT_EQ(users.calls(), 15);
  EXPECT_EQ(users.most(), 2);
  EXPECT_EQ(users.threads(), 2u) << "the calls of one list came on other threads than the bound's";
  for (std::size_t i = 5; i < metas.size(); i++) EXPECT_EQ(metas[i]->copies.load(), 0) << i;
  metamaster::SetLimits(metamaster::Limits{});
}

// Every route that deletes a link, or moves it to another cluster, has the
// registry ask afresh once its change is committed: a cluster left without
// links moves what it keeps into the share of unclaimed clusters at once.
// A cluster that keeps a link, or a refused request, changes nothing.
TEST_F(ClustersAPI, ACommittedLinkRemovalRechecksTheClaims) {
  auto meta3 = std::make_shared<ManyUsersMeta>(3);
  metamaster::M->Put(3, std::make_shared<metamaster::Client>(meta3, nullptr, nullptr, nullptr));
  metamaster::M->SetClaimCheck(StoreLinks(store.db()));
  AddProduct("3", "meta-c");
  AddProduct("4", "meta-d");
  const std::string cookie = SignIn(AddUser("root@example.com", true));
  int n = 0;
  // A member linked to cluster 3 as "ops": the link's ID.
  auto member = [&](const std::string& cluster = "3") {
    models::User u = AddUser("member" + std::to_string(++n) + "@example.com");
    models::UserClusterLink link;
    link.UserID = u.ID;
    link.ClusterID = cluster;
    link.ClusterUser = "ops";
    Insert(link);
    return std::make_pair(u.ID, link.ID);
  };
  struct Case {
    const char* name;
    std::function<web::testing::Reply(std::int64_t user, std::int64_t link)> send;
  };
  const Case cases[] = {
      {"link", [&](std::int64_t, std::int64_t l) { return Do("DELETE", fmt::format("/api/int/v1/clusters/3/user_links/{}", l), cookie); }},
      {"cluster user", [&](std::int64_t, std::int64_t) { return Do("DELETE", "/api/int/v1/clusters/3/user_links/batch/ops", cookie); }},
      {"user", [&](std::int64_t u, std::int64_t) { return Do("DELETE", fmt::format("/api/int/v1/users/{}", u), cookie); }},
      {"users", [&](std::int64_t u, std::int64_t) { return Do("DELETE", fmt::format("/api/int/v1/users?ids={}", u), cookie); }},
      {"moved", [&](std::int64_t u, std::int64_t l) {
         return Do("PUT", fmt::format("/api/int/v1/clusters/3/user_links/{}", l), cookie,
                   fmt::format(R"({{"user_id":{},"cluster_id":"4","cluster_user":"ops"}})", u));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [user, link] = member();
    const int before = meta3->moved.load();
    auto r = tc.send(user, link);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(meta3->moved.load(), before + 1);
    EXPECT_FALSE(metamaster::M->Claimed(3));
  }
  // Another link stays: still claimed, nothing moves.
  const std::int64_t link = member().second;
  (void)member();
  const int before = meta3->moved.load();
  EXPECT_EQ(Do("DELETE", fmt::format("/api/int/v1/clusters/3/user_links/{}", link), cookie).status, 200);
  EXPECT_TRUE(metamaster::M->Claimed(3));
  EXPECT_EQ(meta3->moved.load(), before);
}

}  // namespace
}  // namespace actions::api::int_::v1
