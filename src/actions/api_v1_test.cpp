// The public API through the application router: node registration and the
// setup API as its own locked group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "actions/app.h"
#include "actions/app_test_util.h"
#include "base/wait_test_util.h"
#include "dravenite/meta/client.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/host_lookup.h"
#include "metamaster/registration_sender.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/json.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/store_test_util.h"
#include "metamaster/limits.h"
#include "models/user.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions {
namespace {

using ::testing::HasSubstr;

// A meta client that reports a fixed cluster ID and counts its closings;
// Open may be held until the test lets it go.
class GateMeta : public metamaster::MetaClient {
 public:
  explicit GateMeta(std::uint64_t cluster) : cluster_(cluster) {}
  base::Error Close() override {
    ++closed;
    return {};
  }
  std::uint64_t ClusterID() const override { return cluster_; }
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view, const kestrodb::services::meta::RetentionPolicyInfo&) override {
    return std::nullopt;
  }
  std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const override { return {}; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return open_err; }
  std::vector<std::string> MetaNodeHosts() const override { return hosts; }
  std::vector<std::uint64_t> NodeIDs() const override { return ids; }

  base::Error open_err;
  std::vector<std::string> hosts;  // the meta nodes its meta data lists
  std::vector<std::uint64_t> ids;  // and the IDs of its nodes
  std::atomic<int> closed{0};

 private:
  std::uint64_t cluster_;
};

// The registry's bundle factory for one test: a bundle per call whose meta
// client reports the cluster ID known for its first address (unknown
// addresses, and those in `plain` reached with TLS, fail to open; those in
// `unreadable` fail as a node whose snapshot does not decode) and lists
// the addresses of that cluster with the node IDs 1 and 2. `hold` makes
// Open wait until Release.
// Host names resolve to the address in `hosts`, else to 127.0.0.1, where
// the test's requests come from.
struct Factory {
  struct Made {
    std::vector<std::string> addresses;
    bool tls = false;
    std::shared_ptr<GateMeta> meta;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Made> made;
  std::map<std::string, std::uint64_t> clusters;
  std::set<std::string> plain, unreadable;
  std::map<std::string, std::string> hosts;
  bool hold = false, opening = false;
  int openings = 0;  // held Opens so far

  Factory() {
    metamaster::LookUpHost = [this](const std::string& host) -> base::Result<std::vector<base::IPAddress>> {
      std::lock_guard<std::mutex> l(mu);
      auto it = hosts.find(host);
      return std::vector<base::IPAddress>{*base::ParseIPAddress(it == hosts.end() ? "127.0.0.1" : it->second)};
    };
    metamaster::NewClient = [this](const std::vector<std::string>& a,
                                   bool tls) -> base::Result<std::shared_ptr<metamaster::Client>> {
      std::lock_guard<std::mutex> l(mu);
      auto it = a.empty() ? clusters.end() : clusters.find(a.front());
      auto meta = std::make_shared<GateMeta>(it == clusters.end() ? 0 : it->second);
      if (it == clusters.end()) meta->open_err = base::Error::New("connection refused");
      if (tls && !a.empty() && plain.count(a.front())) meta->open_err = base::Error::New("TLS handshake failed");
      if (!a.empty() && unreadable.count(a.front())) {
        meta->open_err = base::Error::WithCause("meta data the console could not read: truncated",
                                                dravenite::meta::ErrUnreadableSnapshot);
      }
      for (const auto& [host, id] : clusters)
        if (it != clusters.end() && id == it->second) meta->hosts.push_back(host);
      meta->ids = {1, 2};
      made.push_back({a, tls, meta});
      std::shared_ptr<metamaster::MetaClient> m = meta;
      if (hold) m = std::make_shared<Held>(this, meta);
      return std::make_shared<metamaster::Client>(m, nullptr, nullptr, nullptr);
    };
  }
  ~Factory() {
    metamaster::NewClient = metamaster::NewDefaultClient;
    metamaster::LookUpHost = metamaster::SystemLookUpHost;
  }

  // Forwards to the gate meta client once the factory lets Open go.
  struct Held : GateMeta {
    Held(Factory* f, std::shared_ptr<GateMeta> inner) : GateMeta(inner->ClusterID()), f(f), inner(inner) {}
    base::Error Open() override {
      std::unique_lock<std::mutex> l(f->mu);
      f->opening = true;
      ++f->openings;
      f->cv.notify_all();
      f->cv.wait(l, [this] { return !f->hold; });
      return inner->Open();
    }
    base::Error Close() override { return inner->Close(); }
    std::vector<std::string> MetaNodeHosts() const override { return inner->MetaNodeHosts(); }
    std::vector<std::uint64_t> NodeIDs() const override { return inner->NodeIDs(); }
    Factory* f;
    std::shared_ptr<GateMeta> inner;
  };

  bool WaitOpening() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [this] { return opening; });
  }
  bool WaitOpenings(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return openings >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return made.size();
  }
  Made At(std::size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return made.at(i);
  }
};

// The application router over a fresh migrated store of one dialect, on
// loopback, with an empty cluster registry.
class PublicAPI : public testing::AppOnLoopbackOf<::testing::TestWithParam<models::Dialect>> {
 protected:
  void SetUp() override {
    OpenStore(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    metamaster::M = std::make_shared<metamaster::Service>([](std::string_view) {});
    Serve();
  }
  web::testing::Reply Post(const std::string& target, const std::string& body) {
    // Called from several threads at once: the request log is not captured.
    return web::testing::Do(server->port(), "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  std::vector<models::Product> Rows() {
    std::vector<models::Product> rows;
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) -> base::Error {
      auto all = models::All<models::Product>(tx);
      if (!all) return all.error();
      rows = *all;
      return {};
    }));
    return rows;
  }
  // Every stored row, whole, as the registration answers rows.
  std::string RowsJSON() {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& row : Rows()) j.push_back(row);
    return j.dump();
  }
  std::int64_t Users() { return this->Count("users"); }
};

class Registration : public PublicAPI {};

std::string Node(const std::string& host, const std::string& node_id = "1", const std::string& cluster = "42") {
  return R"({"cluster_id":")" + cluster + R"(","node_id":")" + node_id +
         R"(","name":"kestrodb-meta","version":"1.8.0","host":")" + host + R"("})";
}

// The registration `body` of a node that now runs version 2.0.0.
std::string Upgraded(std::string body) { return body.replace(body.find("1.8.0"), 5, "2.0.0"); }

TEST_P(Registration, StoresTheNodeAndConnectsItsClusterWithTheSchemeDecidingTLS) {
  Factory f;
  f.clusters = {{"m1:8091", 42}, {"m2:8091", 43}};
  struct Case {
    std::string host, cluster, address;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"https://m1:8091", "42", "m1:8091", true},
      {"http://m2:8091/", "43", "m2:8091", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.host);
    auto r = Post("/api/v1/products", Node(c.host, "1", c.cluster));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_THAT(r.body, ::testing::MatchesRegex(R"(\{"id":[0-9]+,"cluster_id":")" + c.cluster +
                                                R"(","node_id":"1","host":")" + c.host +
                                                R"(","admin_url":null,"name":"kestrodb-meta",.*"version":"1.8.0".*)"));
    ASSERT_EQ(f.Count(), i + 1);
    EXPECT_EQ(f.At(i).addresses, std::vector<std::string>{c.address});
    EXPECT_EQ(f.At(i).tls, c.tls);
    auto client = metamaster::M->Get(std::stoull(c.cluster));
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ((*client)->meta, f.At(i).meta);
  }
  EXPECT_EQ(Rows().size(), 2u);
}

// A node of a connected cluster that registers again as stored is answered
// from the cluster's meta data, without reaching the cluster and without a
// write; an address the meta data does not list is refused and changes
// nothing.
TEST_P(Registration, AConnectedClusterAcceptsOnlyTheMetaNodesItsMetaDataLists) {
  Factory f;
  f.clusters = {{"m1:8091", 42}, {"m2:8091", 42}, {"evil:8091", 7}};
  ASSERT_EQ(Post("/api/v1/products", Node("http://m1:8091")).status, 201);
  auto connected = *metamaster::M->Get(42);
  const std::string stored = RowsJSON();

  auto again = Post("/api/v1/products", Node("http://m1:8091"));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(nlohmann::ordered_json::parse(again.body), nlohmann::ordered_json::parse(stored)[0]);
  EXPECT_EQ(f.Count(), 1u);  // it did not reach the cluster
  EXPECT_EQ(RowsJSON(), stored);

  for (const std::string& node : {Node("http://evil:8091", "2"), Node("http://evil:8091", "3"),
                                  Node("http://m1:8092", "1")}) {
    SCOPED_TRACE(node);
    auto refused = Post("/api/v1/products", node);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("does not list this meta node"));
  }
  EXPECT_EQ(f.Count(), 1u);
  EXPECT_EQ(*metamaster::M->Get(42), connected);
  EXPECT_EQ(f.At(0).meta->closed, 0);
  EXPECT_EQ(RowsJSON(), stored);
}

// A registration that would change a stored cluster's rows is accepted only
// from the cluster's own node, reached at the address and with the scheme
// it gives; every other shape is refused and leaves the rows as they were.
TEST_P(Registration, ChangesToAStoredClusterNeedItsNodeReachedAsRegistered) {
  Factory f;
  f.clusters = {{"m1:8091", 42}, {"m2:8091", 42}, {"n1:8091", 43}};
  f.plain = {"m1:8091"};
  ASSERT_EQ(Post("/api/v1/products", Node("http://m1:8091")).status, 201);
  ASSERT_EQ(Post("/api/v1/products", Node("http://n1:8091", "1", "43")).status, 201);
  metamaster::M->Remove(43);  // stored, not connected
  auto connected = *metamaster::M->Get(42);
  const std::string stored = RowsJSON();
  const std::size_t made = f.Count();

  const std::string evil = R"({"cluster_id":"42","node_id":"1","name":"kestrodb-meta","version":"9.9-evil",)"
                           R"("host":"https://m1:8091","admin_url":"http://evil.example/"})";
  struct Case {
    std::string body;
    int status;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {evil, 500, R"({"error":"the meta node at https://m1:8091 could not be reached"})"},
      {Node("http://m2:8091", "3"), 409, "does not list this node ID"},
      {Node("http://m2:8091", "02"), 409, "does not list this node ID"},
      {Upgraded(Node("http://n1:8091", "1", "43")), 503, "not connected"},
      {Node("http://n1:8091", "2", "43"), 503, "not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post("/api/v1/products", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.fragment));
  }
  EXPECT_EQ(RowsJSON(), stored);
  EXPECT_EQ(f.Count(), made + 1);  // only the https node was tried
  EXPECT_EQ(f.At(made).meta->closed, 0);  // it never opened
  EXPECT_EQ(*metamaster::M->Get(42), connected);

  // Spellings of a cluster ID other than the nodes' own.
  for (const std::string id : {"042", "+42", "-42", " 42", "4 2", "18446744073709551616", "0x2a"}) {
    SCOPED_TRACE(id);
    auto r = Post("/api/v1/products", Node("http://m1:8091", "1", id));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"({"errors":{"cluster_id":["ClusterID must be the cluster's ID as its nodes )"));
  }
  EXPECT_EQ(RowsJSON(), stored);
  EXPECT_EQ(f.Count(), made + 1);

  // The node itself, at its listed address and over its own scheme: a new
  // version and admin address, and a second node of the cluster, which takes
  // the cluster's display name.
  ASSERT_FALSE(store.db().Transaction(
      [&](models::Tx& tx) { return tx.Exec("update products set display_name = 'prod' where cluster_id = '42'"); }));
  std::string upgraded = Upgraded(Node("http://m1:8091"));
  upgraded.insert(upgraded.size() - 1, R"(,"admin_url":"http://m1:8083/","display_name":"mine")");
  auto up = Post("/api/v1/products", upgraded);
  ASSERT_EQ(up.status, 201) << up.body;
  auto second = Post("/api/v1/products", Node("https://m2:8091", "2"));
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(f.Count(), made + 3);
  EXPECT_EQ(f.At(made + 1).addresses, std::vector<std::string>{"m1:8091"});
  EXPECT_FALSE(f.At(made + 1).tls);
  EXPECT_TRUE(f.At(made + 2).tls);
  EXPECT_EQ(f.At(made + 1).meta->closed, 1);  // reached, then let go
  EXPECT_EQ(f.At(made + 2).meta->closed, 1);
  EXPECT_EQ(*metamaster::M->Get(42), connected);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Version, "2.0.0");
  EXPECT_EQ(rows[0].AdminURL, "http://m1:8083/");
  EXPECT_EQ(rows[0].DisplayName, "prod");
  EXPECT_EQ(rows[2].Host, "https://m2:8091");
  EXPECT_EQ(rows[2].DisplayName, "prod");

  // The stored node of the cluster that is not connected, as stored:
  // connects the cluster through it and writes nothing.
  const std::string before = RowsJSON();
  auto back = Post("/api/v1/products", Node("http://n1:8091", "1", "43"));
  EXPECT_EQ(back.status, 201) << back.body;
  EXPECT_TRUE(metamaster::M->Get(43).has_value());
  EXPECT_EQ(RowsJSON(), before);
}

// A change of a stored cluster is accepted from its node's address only,
// after the node answered; repeating the stored row and registering a new
// cluster stay open to any address. A host that is more than an origin is
// refused whoever sends it.
TEST_P(Registration, ChangesToAStoredClusterComeOnlyFromItsNode) {
  Factory f;
  f.clusters = {{"m1:8091", 42}, {"m2:8091", 42}, {"n1:8091", 43}};
  f.hosts = {{"m1", "192.0.2.1"}, {"m2", "::1"}, {"evil", "192.0.2.66"}};
  ASSERT_EQ(Post("/api/v1/products", Node("http://m1:8091")).status, 201);
  const std::string stored = RowsJSON();
  const std::size_t made = f.Count();
  // Addresses the cluster lists and addresses it does not are answered
  // alike, before the cluster is asked.
  for (const std::string& body : {Upgraded(Node("http://m1:8091")), Node("http://m1:8091/", "1"),
                                  Node("http://m2:8091", "2"), Node("http://m1:8091", "2"),
                                  Node("http://evil:8091", "1"), Node("http://m1:8092", "1"),
                                  Node("http://m1:8091", "7")}) {
    SCOPED_TRACE(body);
    auto r = Post("/api/v1/products", body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_THAT(r.body, HasSubstr("must come from the node it names: it came from 127.0.0.1"));
  }
  EXPECT_EQ(f.Count(), made);
  EXPECT_EQ(RowsJSON(), stored);
  for (const char* host : {"http://m1:8091/x", "http://m1:8091?", "http://m1:8091#", "http://u@m1:8091"}) {
    SCOPED_TRACE(host);
    auto r = Post("/api/v1/products", Node(host));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"({"errors":{"host":["Host must be the node's origin)"));
  }
  EXPECT_EQ(RowsJSON(), stored);
  EXPECT_EQ(Post("/api/v1/products", Node("http://m1:8091")).status, 201);  // as stored
  EXPECT_EQ(Post("/api/v1/products", Node("http://n1:8091", "1", "43")).status, 201);  // a new cluster
  f.hosts["m1"] = "127.0.0.1";
  EXPECT_EQ(Post("/api/v1/products", Upgraded(Node("http://m1:8091"))).status, 201);
  EXPECT_EQ(Rows().at(0).Version, "2.0.0");
}

// With registration networks set, a registration from outside them is
// refused before the node is reached, also for a new cluster.
TEST_P(Registration, RegistrationNetworksAreCheckedFirst) {
  Factory f;
  f.clusters = {{"m1:8091", 42}};
  metamaster::SetRegistrationNetworks({*base::ParseIPNetwork("10.0.0.0/8"), *base::ParseIPNetwork("::1/128")});
  auto r = Post("/api/v1/products", Node("http://m1:8091"));
  metamaster::SetRegistrationNetworks({*base::ParseIPNetwork("127.0.0.0/8")});
  auto inside = Post("/api/v1/products", Node("http://m1:8091"));
  metamaster::SetRegistrationNetworks({});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body, R"({"error":"registrations are not accepted from 127.0.0.1"})");
  EXPECT_EQ(inside.status, 201) << inside.body;
  EXPECT_EQ(f.Count(), 1u);  // only the registration from inside reached the node
  EXPECT_EQ(Rows().size(), 1u);
}

// A cluster ID past the signed 64-bit range, as a node reports it, is
// answered as the node wrote it and read back so from the store.
TEST_P(Registration, LargeClusterIDsKeepOneSpelling) {
  Factory f;
  const std::uint64_t id = 18446744073709551615ull;
  f.clusters = {{"m1:8091", id}};
  auto r = Post("/api/v1/products", Node("http://m1:8091", "1", "18446744073709551615"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("cluster_id":"18446744073709551615")"));
  EXPECT_TRUE(metamaster::M->Get(id).has_value());
  EXPECT_EQ(Post("/api/v1/products", Node("http://m1:8091", "1", "18446744073709551615")).status, 201);
  EXPECT_EQ(Rows().size(), 1u);
}

// Registrations of new clusters: a node that reports another cluster than
// it registers for is refused, and registrations beyond the number that may
// wait at once are refused while the others wait.
TEST_P(Registration, NewClustersAreBoundedAndMustBeWhatTheyClaim) {
  Factory f;
  f.clusters = {{"m1:8091", 42}, {"m9:8091", 9}};
  auto other = Post("/api/v1/products", Node("http://m9:8091", "1", "42"));
  EXPECT_EQ(other.status, 422) << other.body;
  EXPECT_THAT(other.body, HasSubstr("the meta node reports cluster 9, not 42"));
  EXPECT_EQ(metamaster::M->Size(), 0u);
  EXPECT_EQ(f.At(0).meta->closed, 1);

  metamaster::Limits one;
  one.registrations = 1;
  one.registration_waits = 0;  // no room to wait for the place
  metamaster::SetLimits(one);
  f.hold = true;
  web::testing::Reply first;
  std::thread t([&] { first = Post("/api/v1/products", Node("http://m1:8091")); });
  ASSERT_TRUE(f.WaitOpening());
  auto second = Post("/api/v1/products", Node("http://m9:8091", "1", "9"));
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_THAT(second.body, HasSubstr("too many registrations"));
  f.Release();
  t.join();
  metamaster::SetLimits(metamaster::Limits{});
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_P(Registration, InvalidNodesAndRegistryFailuresStoreAndConnectNothing) {
  Factory f;
  f.clusters = {{"m1:8091", 42}};
  f.unreadable = {"garbled:8091"};
  struct Case {
    std::string body;
    int status;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {R"({"cluster_id":"42","node_id":"1","name":"kestrodb-meta","version":"1.8.0"})", 422,
       R"({"errors":{"host":["Host can not be blank."]}})"},
      {Node("m1:8091"), 422, R"("host":["Host is not an http or https URL)"},
      {Node("ftp://m1:8091"), 422, R"("host":["Host is not an http or https URL)"},
      {R"({"cluster_id":"42","host":"http://m1:8091"})", 422, R"("errors":{)"},
      {Node("http://down:8091"), 500, R"({"error":"the meta node at http://down:8091 could not be reached"})"},
      {Node("http://garbled:8091"), 500,
       R"({"error":"the meta node at http://garbled:8091 answered with meta data the console could not read"})"},
      {Node("http://m1:8091", "1", "forty-two"), 422, R"({"errors":{"cluster_id":)"},
      {"{not json", 400, R"("error")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post("/api/v1/products", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.fragment));
  }
  EXPECT_EQ(f.Count(), 2u);  // only the unreachable and the garbled node were tried
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(metamaster::M->Size(), 0u);
}

TEST_P(Registration, OtherRequestsUseTheStoreWhileTheClusterIsBeingReached) {
  Factory f;
  f.clusters = {{"m1:8091", 42}};
  f.hold = true;
  web::testing::Reply registered;
  std::thread t([&] { registered = Post("/api/v1/products", Node("http://m1:8091")); });
  ASSERT_TRUE(f.WaitOpening());
  // The registration waits on its peer; the store is free meanwhile (with
  // SQLite a held transaction would hold every other request).
  auto home = web::testing::Do(server->port(), "GET", "/");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.header.Get("Location"), "/signup/admin/1");
  f.Release();
  t.join();
  EXPECT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(Rows().size(), 1u);
}

// Registrations of one node that overlap: each read the store before
// another stored the node's row.
class RegistrationRace : public PublicAPI {};

// The node asks again while its first attempts wait on the cluster: every
// attempt is answered 201 with the one row stored, whichever stored it.
TEST_P(RegistrationRace, IdenticalRegistrationsAtOnceStoreOneRowAndAreAllAnsweredWithIt) {
  constexpr int kRequests = 6;
  Factory f;
  f.clusters = {{"m1:8091", 42}};
  f.hold = true;
  std::vector<web::testing::Reply> replies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] { replies[i] = Post("/api/v1/products", Node("http://m1:8091")); });
  // Every one has read the store empty and waits on the cluster.
  ASSERT_TRUE(f.WaitOpenings(kRequests));
  f.Release();
  for (auto& t : threads) t.join();
  const auto rows = nlohmann::ordered_json::parse(RowsJSON());
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.body, nullptr, false), rows[0]) << r.body;
  }
}

// A registration whose insert waits for the same node's row, stored by
// another transaction that commits after it: the registration is answered
// with that row when it is identical, and otherwise writes itself over it,
// as it would over a row it found stored; the node keeps one row.
// sqlite3 runs one transaction at a time: the servers only.
class ServerRegistrationRace : public RegistrationRace {};

TEST_P(ServerRegistrationRace, ARegistrationThatLosesTheRaceIsJudgedAgainstTheRowThatWon) {
  struct Case {
    std::string name;
    std::string stored_first;  // the cluster's row stored before ("": none)
    std::string sent, other;   // the registration, and the row the other transaction stores
    std::string version;       // the node's row afterwards
  };
  const std::vector<Case> cases = {
      {"identical", "", Node("http://m1:8091"), Node("http://m1:8091"), "1.8.0"},
      {"a new cluster's other version", "", Upgraded(Node("http://m1:8091")), Node("http://m1:8091"), "2.0.0"},
      {"a checked change", Node("http://m1:8091"), Upgraded(Node("http://m2:8091", "2")), Node("http://m2:8091", "2"),
       "2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store.db().Transaction([](models::Tx& tx) { return tx.Exec("DELETE FROM products"); }));
    metamaster::M->Remove(42);
    Factory f;
    f.clusters = {{"m1:8091", 42}, {"m2:8091", 42}};
    if (!c.stored_first.empty()) ASSERT_EQ(Post("/api/v1/products", c.stored_first).status, 201);
    f.hold = true;
    web::testing::Reply reply;
    std::thread t([&] { reply = Post("/api/v1/products", c.sent); });
    ASSERT_TRUE(f.WaitOpening());
    auto other = store.db().Begin();
    ASSERT_TRUE(other.has_value());
    auto row = nlohmann::json::parse(c.other).get<models::Product>();
    ASSERT_FALSE(models::Create(**other, row));
    f.Release();
    ASSERT_TRUE(base::testing::Eventually([&] { return models::testing::LockWaits(store.db()) > 0; }));
    ASSERT_FALSE((*other)->Commit());
    t.join();
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.stored_first.empty() ? 1u : 2u);
    EXPECT_EQ(rows.back().ID, row.ID);
    EXPECT_EQ(rows.back().Version, c.version);
    EXPECT_EQ(nlohmann::ordered_json::parse(reply.body, nullptr, false),
              nlohmann::ordered_json::parse(RowsJSON()).back());
  }
}

class SetupGroup : public PublicAPI {};

constexpr char kAdmin[] =
    R"({"first_name":"Ada","last_name":"Admin","email":"%s","password":"correct horse","confirmation":"correct horse"})";

std::string AdminBody(const std::string& email) {
  std::string body = kAdmin;
  return body.replace(body.find("%s"), 2, email);
}

TEST_P(SetupGroup, EveryPathUnderTheGroupIsLockedOnceAUserExists) {
  EXPECT_EQ(Post("/api/v1/setup/nothing/here", "{}").status, 404);
  ASSERT_EQ(Post("/api/v1/setup/admin", AdminBody("ada@example.com")).status, 201);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "/api/v1/setup/nothing/here"}, {"GET", "/api/v1/setup/cluster_user/x"}, {"DELETE", "/api/v1/setup"},
      {"POST", "/api/v1/setup/admin"},        {"GET", "/api/v1/setupx"},
  };
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(method + " " + path);
    auto r = web::testing::Do(server->port(), method, path, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"This API has been locked down!"})");
  }
  // A route's path with another method is no unknown path: 405.
  EXPECT_EQ(web::testing::Do(server->port(), "GET", "/api/v1/setup/admin").status, 405);
  // The rest of the public API is not part of the setup group.
  EXPECT_EQ(web::testing::Do(server->port(), "GET", "/api/v1/jobs").status, 500);  // no job queue here
}

TEST_P(SetupGroup, SimultaneousFirstAdministratorRequestsCreateOneUser) {
  constexpr int kRequests = 20;
  std::vector<int> statuses(kRequests);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> l(mu);
        ++ready;
        cv.notify_all();
        cv.wait(l, [&] { return go.load(); });
      }
      statuses[i] = Post("/api/v1/setup/admin", AdminBody("admin" + std::to_string(i) + "@example.com")).status;
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ready.load() == kRequests; });
    go = true;
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  int created = 0, locked = 0;
  for (int s : statuses) {
    created += s == 201;
    locked += s == 401;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(locked, kRequests - 1);
  EXPECT_EQ(Users(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, Registration, ::testing::Values(models::Dialect::kSQLite),
                         models::testing::DialectParamName);
INSTANTIATE_TEST_SUITE_P(Stores, RegistrationRace, KQ_ALL_DIALECTS, models::testing::DialectParamName);
INSTANTIATE_TEST_SUITE_P(StoreServers, ServerRegistrationRace,
                         ::testing::Values(models::Dialect::kPostgres, models::Dialect::kMySQL),
                         models::testing::DialectParamName);
INSTANTIATE_TEST_SUITE_P(Stores, SetupGroup, KQ_ALL_DIALECTS, models::testing::DialectParamName);

}  // namespace
}  // namespace actions
