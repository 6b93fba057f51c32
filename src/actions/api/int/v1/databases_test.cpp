#include "actions/api/int/v1/databases.h"

#include <mutex>
#include <random>

#include "actions/api/int/v1/api_test_util.h"
#include "config/load/load.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/client.h"
#include "metamaster/fake_meta_test_util.h"
#include "metamaster/query_proxy.h"
#include "metamaster/signed_test_util.h"
#include "models/user_cluster_link.h"

namespace actions::api::int_::v1 {
namespace {

using ::testing::HasSubstr;
using testing::Json;
namespace meta = kestrodb::services::meta;

constexpr char kSecret[] = "a secret shared with the cluster";

// The cluster meta client's cached databases, and the databases it creates.
class FakeMetaClient : public metamaster::MetaClient {
 public:
  base::Error Close() override { return {}; }
  std::uint64_t ClusterID() const override { return 1; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return {}; }
  std::vector<meta::DatabaseInfo> Databases() const override {
    std::lock_guard lock(mu);
    return dbs;
  }
  base::Result<std::optional<meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view name, const meta::RetentionPolicyInfo& policy) override {
    std::lock_guard lock(mu);
    if (name.empty()) return base::Fail("database name required");
    meta::DatabaseInfo db;
    db.Name = std::string(name);
    db.DefaultRetentionPolicy = policy.Name;
    db.RetentionPolicies = meta::List<meta::RetentionPolicyInfo>{policy};
    dbs.push_back(db);
    return std::optional<meta::DatabaseInfo>(db);
  }
  mutable std::mutex mu;
  std::vector<meta::DatabaseInfo> dbs;
};

// One request as the data node saw it.
struct Query {
  std::string q, db, username;
};

class DatabasesAPI : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    saved_secret = config::Config.KestroConfig.SharedSecret;
    config::Config.KestroConfig.SharedSecret = kSecret;
    meta_client = std::make_shared<FakeMetaClient>();
    auto bundle = metamaster::NewDefaultClient({fake_meta.addr()}, false);
    ASSERT_TRUE(bundle.has_value());
    metamaster::M = std::make_shared<metamaster::Service>();
    metamaster::M->Put(1, std::make_shared<metamaster::Client>(meta_client, (*bundle)->auth, (*bundle)->query,
                                                               (*bundle)->control));
    AddProduct("1", "meta-a");
    admin = AddUser("admin@example.com", true);
    cookie = SignIn(admin);
  }
  void TearDown() override {
    if (data_node) {
      data_node->Shutdown();
      data_thread.join();
    }
    config::Config.KestroConfig.SharedSecret = saved_secret;
    ApiTest::TearDown();
  }

  // A data node on a loopback address of its own at port 8086, the port the
  // statistics are always read from; the meta node reports two data nodes
  // on that address. False when the port cannot be had.
  bool StartDataNode() {
    std::random_device rd;
    host = "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(1 + rd() % 250) + "." +
           std::to_string(2 + rd() % 250);
    data_node = std::make_unique<web::Server>([this](web::Request& r, web::ResponseWriter& w) {
      Query seen;
      auto values = metamaster::ParseQueryValues(r.raw_query);
      if (!values["q"].empty()) seen.q = values["q"][0];
      if (!values["db"].empty()) seen.db = values["db"][0];
      std::string auth(r.header.Get("Authorization"));
      if (auth.rfind("Bearer ", 0) == 0) {
        auto v = metamaster::testing::VerifyToken(auth.substr(7), kSecret);
        if (v.ok) seen.username = v.username;
      }
      {
        std::lock_guard lock(mu);
        queries.push_back(seen);
      }
      w.Header().Set("Content-Type", "application/json");
      if (seen.q.find("numMeasurements") != std::string::npos) {
        w.Write(R"({"results":[{"series":[{"name":"database","columns":["time","measurements","series"],)"
                R"("values":[["2026-01-01T00:00:00Z",3,42]]}]}]})");
      } else {
        w.Write(R"({"results":[{"series":[)"
                R"({"name":"shard","tags":{"nodeID":"1"},"columns":["time","diskBytes","shard_id"],"values":[[0,1048576,1]]},)"
                R"({"name":"shard","tags":{"nodeID":"2"},"columns":["time","diskBytes","shard_id"],"values":[[0,524288,1]]}]}]})");
      }
    });
    if (data_node->Listen(host + ":8086")) {
      data_node.reset();
      return false;
    }
    data_thread = std::thread([this] { (void)data_node->Serve(); });
    std::string cluster = R"({"data":[{"tcpAddr":")" + host + R"(:8088","httpAddr":")" + host +
                          R"(:9999","id":1,"status":"joined"},{"tcpAddr":"10.0.0.2:8088","id":2}],"meta":[]})";
    fake_meta.Answer([cluster](web::Request& r, web::ResponseWriter& w) {
      if (r.path == "/show-cluster") return w.Write(cluster), void();
      if (r.path == "/role")
        return w.Write(R"({"roles":[{"name":"readers","users":["admin@example.com"],"permissions":{"":["ReadData"]}}]})"),
               void();
      w.WriteHeader(404);
    });
    return true;
  }

  std::vector<Query> Queries() {
    std::lock_guard lock(mu);
    return queries;
  }

  std::string saved_secret;
  metamaster::fakemeta::FakeMeta fake_meta;
  std::shared_ptr<FakeMetaClient> meta_client;
  models::User admin;
  std::string cookie;
  std::string host;
  std::unique_ptr<web::Server> data_node;
  std::thread data_thread;
  std::mutex mu;
  std::vector<Query> queries;
};

TEST_F(DatabasesAPI, CreateUsesTheFirstRegisteredCluster) {
  auto r = Do("POST", "/api/int/v1/databases", cookie,
              "name=metrics&retention-policy=week&duration=168h&replication-factor=2",
              "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 201) << r.body;
  Json db = Parse(r);
  EXPECT_EQ(db["Name"], "metrics");
  EXPECT_EQ(db["DefaultRetentionPolicy"], "week");
  EXPECT_EQ(db["RetentionPolicies"][0]["ReplicaN"], 2);
  EXPECT_EQ(db["RetentionPolicies"][0]["Duration"], 168LL * 3600 * 1000 * 1000 * 1000);
  EXPECT_EQ(db["RetentionPolicies"][0]["ShardGroupDuration"], 0);
  ASSERT_EQ(meta_client->Databases().size(), 1u);

  // What the cluster refuses fails the request with the cluster's text.
  auto refused = Do("POST", "/api/int/v1/databases", cookie, "name=", "application/x-www-form-urlencoded");
  EXPECT_EQ(refused.status, 500);

  // Anyone else needs a linked cluster user holding CreateDatabase.
  models::User plain = AddUser("plain@example.com");
  const std::string plain_cookie = SignIn(plain);
  const std::string form = "name=other&retention-policy=rp";
  auto unlinked = Do("POST", "/api/int/v1/databases", plain_cookie, form, "application/x-www-form-urlencoded");
  EXPECT_EQ(unlinked.status, 401);
  models::UserClusterLink link{.UserID = plain.ID, .ClusterID = "1", .ClusterUser = "dev"};
  Insert(link);
  fake_meta.Answer(403);
  EXPECT_EQ(Do("POST", "/api/int/v1/databases", plain_cookie, form, "application/x-www-form-urlencoded").status, 401);
  EXPECT_EQ(meta_client->Databases().size(), 1u);
  fake_meta.Answer(200);
  ASSERT_EQ(Do("POST", "/api/int/v1/databases", plain_cookie, form, "application/x-www-form-urlencoded").status, 201);
  auto asked = fake_meta.seen();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/authorized");
  EXPECT_THAT(asked[0].query, HasSubstr("name=dev"));
  EXPECT_THAT(asked[0].query, HasSubstr("permission=CreateDatabase"));
  EXPECT_THAT(asked[0].query, HasSubstr("resource=other"));
  EXPECT_EQ(meta_client->Databases().size(), 2u);
}

TEST_F(DatabasesAPI, ManagerShowsTheStatisticsOfTheNamedDatabase) {
  if (!StartDataNode()) GTEST_SKIP() << "port 8086 is taken on " << host;
  // The continuous queries are those of the current database (the first,
  // as the session names none); the figures those of the path's database.
  meta::DatabaseInfo alpha{.Name = "Alpha"};
  alpha.ContinuousQueries = meta::List<meta::ContinuousQueryInfo>{{.Name = "cq1", .Query = "select 1"}};
  meta_client->dbs = {meta::DatabaseInfo{.Name = "beta"}, alpha};
  const std::string target = "/api/int/v1/1/databases/db1'x";

  // Without a link to the cluster the statistics cannot be asked for.
  auto unlinked = Do("GET", target, cookie);
  EXPECT_EQ(unlinked.status, 404) << unlinked.body;

  models::UserClusterLink link{.UserID = admin.ID, .ClusterID = "1", .ClusterUser = "ops"};
  Insert(link);
  auto r = Do("GET", target, cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Parse(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"users", "databases", "queries", "databaseStats", "replicationFactors"}));
  EXPECT_EQ(j["databaseStats"].dump(), R"({"numSeries":42,"numMeasurements":3,"diskBytes":"1.5M"})");
  EXPECT_EQ(j["replicationFactors"].dump(), "[1,2]");
  EXPECT_EQ(j["databases"][0]["Name"], "Alpha");
  EXPECT_EQ(j["databases"][1]["Name"], "beta");
  EXPECT_EQ(j["queries"].dump(), R"([{"Name":"cq1","Query":"select 1"}])");
  EXPECT_EQ(j["users"].dump(), R"([{"id":)" + std::to_string(admin.ID) + R"(,"name":"Ann Lee","roles":"readers"}])");

  auto seen = Queries();
  ASSERT_GE(seen.size(), 2u);
  for (const auto& q : seen) {
    EXPECT_EQ(q.db, "_internal");
    EXPECT_EQ(q.username, "ops");
  }
  // The path's database name reaches the statements quoted.
  EXPECT_THAT(seen[seen.size() - 2].q, HasSubstr("\"database\" = 'db1\\'x'"));
  EXPECT_THAT(seen.back().q, HasSubstr("group by nodeID"));
}

}  // namespace
}  // namespace actions::api::int_::v1
