#include "actions/api/int/v1/databases.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>

#include "actions/api/int/v1/api_test_util.h"
#include "config/load/load.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/client.h"
#include "metamaster/limits.h"
#include "dravenite/meta/errors.h"
#include "dravenite/meta/fake_meta_node_test_util.h"
#include "http/client/change_watch.h"
#include "http/client/exchange.h"
#include "http/client/reply_budget.h"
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
    // The command goes out as a real client sends it, then fails.
    if (fail) {
      http::client::CountChangeSent();
      return base::Fail(fail);
    }
    meta::DatabaseInfo db;
    db.Name = std::string(name);
    db.DefaultRetentionPolicy = policy.Name;
    db.RetentionPolicies = meta::List<meta::RetentionPolicyInfo>{policy};
    dbs.push_back(db);
    return std::optional<meta::DatabaseInfo>(db);
  }
  mutable std::mutex mu;
  std::vector<meta::DatabaseInfo> dbs;
  base::Error fail;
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

  // A failure of the cluster that is no refusal: 500, answered as JSON to
  // the form post too.
  auto broken = Do("POST", "/api/int/v1/databases", cookie,
                   "name=&retention-policy=rp&duration=0&replication-factor=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(broken.status, 400);  // a blank name is the form's to refuse
  meta_client->fail = base::Error::New("meta service unavailable");
  auto failed = Do("POST", "/api/int/v1/databases", cookie,
                   "name=x&retention-policy=rp&duration=0&replication-factor=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"meta service unavailable"})");
  // A cluster that did not carry the command out in time: 504; a reply the
  // console could not decode: its own words. Neither shows the detail.
  const struct {
    base::Error err;
    int status;
    std::string body;
  } failures[] = {
      {base::Error::WithCause("the meta data never reached index 5", http::client::kErrTimeout), 504,
       R"({"error":"The cluster did not answer in time; it may still carry out the request, so check its state )"
       R"(before trying again."})"},
      {base::Error::WithCause("decoding dinternal.Response: malformed protobuf message",
                              dravenite::meta::ErrUnreadableReply),
       500, R"({"error":"the cluster answered with something the console could not read"})"},
  };
  for (const auto& f : failures) {
    meta_client->fail = f.err;
    auto answered = Do("POST", "/api/int/v1/databases", cookie,
                       "name=x&retention-policy=rp&duration=0&replication-factor=1", "application/x-www-form-urlencoded");
    EXPECT_EQ(answered.status, f.status) << f.err.Text();
    EXPECT_EQ(answered.body, f.body);
  }
  meta_client->fail = {};

  // Anyone else needs a linked cluster user holding CreateDatabase.
  models::User plain = AddUser("plain@example.com");
  const std::string plain_cookie = SignIn(plain);
  const std::string form = "name=other&retention-policy=rp&duration=0&replication-factor=1";
  auto unlinked = Do("POST", "/api/int/v1/databases", plain_cookie, form, "application/x-www-form-urlencoded");
  EXPECT_EQ(unlinked.status, 401);
  EXPECT_EQ(unlinked.body, R"({"error":"Unauthorized"})");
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

  // The users' rows are held to the bound of answers built from what a
  // cluster sent: the answer is whole when they take exactly the bound,
  // whatever the database list adds, and refused with the setting's name
  // one byte beyond it, before the data node is asked for any figure.
  // The database list, as long as the meta data the console holds within
  // its snapshot bounds, counts in the reply budget only: 40 databases of a
  // cluster with years of shard groups.
  std::vector<meta::DatabaseInfo> many;
  for (int d = 0; d < 40; ++d) {
    meta::DatabaseInfo db{.Name = "db" + std::to_string(d), .DefaultRetentionPolicy = "autogen"};
    meta::RetentionPolicyInfo rp{.Name = "autogen", .ReplicaN = 2};
    auto groups = meta::List<meta::ShardGroupInfo>::Empty();
    for (std::uint64_t g = 0; g < 200; ++g) {
      const std::uint64_t id = static_cast<std::uint64_t>(d) * 1000 + g + 1;
      meta::ShardGroupInfo group{.ID = id};
      meta::ShardInfo shard{.ID = id, .Owners = meta::List<meta::ShardOwner>{meta::ShardOwner{1}, meta::ShardOwner{2}}};
      group.Shards = meta::List<meta::ShardInfo>{shard};
      groups.push_back(group);
    }
    rp.ShardGroups = groups;
    db.RetentionPolicies = meta::List<meta::RetentionPolicyInfo>{rp};
    many.push_back(db);
  }
  meta_client->dbs = many;
  auto whole = Do("GET", target, cookie);
  ASSERT_EQ(whole.status, 200) << whole.body;
  const std::size_t users_bytes = Parse(whole)["users"].dump().size();
  ASSERT_GT(whole.body.size(), 200 * users_bytes);
  const metamaster::Limits before = metamaster::CurrentLimits();
  metamaster::Limits limits = before;
  limits.max_answer_bytes = users_bytes;
  metamaster::SetLimits(limits);
  auto within = Do("GET", target, cookie);
  limits.max_answer_bytes = users_bytes - 1;
  metamaster::SetLimits(limits);
  const std::size_t asked_before = Queries().size();
  auto beyond = Do("GET", target, cookie);
  const std::size_t asked_after = Queries().size();
  metamaster::SetLimits(before);
  EXPECT_EQ(within.status, 200) << within.body;
  EXPECT_EQ(within.body, whole.body);
  EXPECT_EQ(beyond.status, 500) << beyond.body;
  EXPECT_THAT(beyond.body, HasSubstr("max-answer-bytes in the [clusters] table"));
  EXPECT_EQ(asked_after, asked_before);

  // A reply budget without room for the database list: 503 naming it, and
  // nothing asked of the data node either.
  const std::size_t total = http::client::ReplyBudgetTotal(), unregistered = http::client::ReplyBudgetUnregistered();
  http::client::SetReplyBudget(64 << 10, std::min<std::size_t>(unregistered, 64 << 10));
  auto full = Do("GET", target, cookie);
  http::client::SetReplyBudget(total, unregistered);
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_THAT(full.body, HasSubstr("max-buffered-reply-bytes"));
  EXPECT_EQ(Queries().size(), asked_after);
}

// Two registered clusters, each a meta node of our own behind the real
// cluster meta client and user client: its duration rule and conflict check
// run, and "/execute" counts what reached the cluster. The meta nodes grant
// CreateDatabase to the cluster users listed in `grants`.
class DatabaseCreation : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    metamaster::M = std::make_shared<metamaster::Service>();
    for (std::uint64_t id : {1, 2}) {
      auto& node = nodes[id - 1];
      node.hold = std::chrono::milliseconds(200);  // how long an idle snapshot poll is held
      dravenite::meta::Data d;
      d.Index = 1;
      d.ClusterID = id;
      node.SetSnapshot(d);
      node.On("/authorized", [this, id](web::Request& r, web::ResponseWriter& w) {
        auto q = r.Query();
        const std::string ask = std::to_string(id) + "/" + std::string(q->Get("name")) + "/" +
                                std::string(q->Get("permission"));
        std::lock_guard lock(mu);
        w.WriteHeader(std::find(grants.begin(), grants.end(), ask) != grants.end() ? 200 : 403);
      });
      auto bundle = metamaster::NewDefaultClient({node.addr()}, false);
      ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
      ASSERT_FALSE((*bundle)->Open());
      bundles.push_back(*bundle);
      metamaster::M->Put(id, *bundle);
      AddProduct(std::to_string(id), "meta-" + std::to_string(id));
    }
    admin = AddUser("admin@example.com", true);
    admin_cookie = SignIn(admin);
  }
  void TearDown() override {
    for (auto& b : bundles) (void)b->Close();
    ApiTest::TearDown();
  }

  web::testing::Reply Create(const std::string& cookie, const std::string& form) {
    return Do("POST", "/api/int/v1/databases", cookie, form, "application/x-www-form-urlencoded");
  }
  // The database as cluster `id` holds it, or nullptr.
  std::optional<meta::DatabaseInfo> On(std::uint64_t id, const std::string& name) {
    auto d = nodes[id - 1].snapshot();
    if (const auto* db = d.Database(name)) return *db;
    return std::nullopt;
  }
  int Commands(std::uint64_t id) { return nodes[id - 1].hits("/execute"); }

  dravenite::meta::fakenode::FakeMetaNode nodes[2];
  std::vector<std::shared_ptr<metamaster::Client>> bundles;
  std::mutex mu;
  std::vector<std::string> grants;  // "cluster/user/permission"
  models::User admin;
  std::string admin_cookie;
};

TEST_F(DatabaseCreation, TheFormIsWholeBeforeAnythingReachesTheCluster) {
  constexpr std::int64_t kH = 3600LL * 1000 * 1000 * 1000;
  const Json kBadDuration = Json::parse(R"({"errors":{"Duration":["is not valid"]}})");
  const Json kBadFactor = Json::parse(R"({"errors":{"Replication Factor":["is not an integer"]}})");
  const Json kTooShort = Json::parse(R"({"error":"retention policy duration must be at least 1h0m0s"})");
  struct Case {
    std::string name, policy, duration, factor;
    int status;
    Json body;                // the whole answer on a refusal; null for 201
    bool sent;                // a command reached the meta node
    std::int64_t kept = 0;    // the created policy's duration
    std::int64_t copies = 1;  // and its replication factor
  };
  const std::vector<Case> cases = {
      {"d30d", "rp", "30d", "1", 400, kBadDuration, false},
      {"d7d", "rp", "7d", "1", 400, kBadDuration, false},
      {"dforever", "rp", "forever", "1", 400, kBadDuration, false},
      {"dempty", "rp", "", "1", 400, kBadDuration, false},
      {"d0", "rp", "0", "1", 201, nullptr, true, 0},
      {"d72h", "rp", "72h", "1", 201, nullptr, true, 72 * kH},
      {"d1h30m", "rp", "1h30m", "1", 201, nullptr, true, 90 * kH / 60},
      {"d30m", "rp", "30m", "1", 422, kTooShort, false},
      {"rempty", "rp", "72h", "", 400, kBadFactor, false},
      {"rx", "rp", "72h", "x", 400, kBadFactor, false},
      {"r2", "rp", "72h", "2", 201, nullptr, true, 72 * kH, 2},
      // The cluster's own refusal, with its text.
      {"r0", "rp", "72h", "0", 422, Json::parse(R"({"error":"replication factor must be greater than 0"})"), true},
      {"", "rp", "72h", "1", 400, Json::parse(R"({"errors":{"name":["Name can not be blank."]}})"), false},
      {"nopolicy", "", "72h", "1", 400,
       Json::parse(R"({"errors":{"retention_policy":["Retention Policy can not be blank."]}})"), false},
      {"", "", "", "", 400,
       Json::parse(R"({"errors":{"Duration":["is not valid"],"Replication Factor":["is not an integer"],)"
                   R"("name":["Name can not be blank."],"retention_policy":["Retention Policy can not be blank."]}})"),
       false},
      // The same policy again is no change; another one of that name conflicts.
      {"d72h", "rp", "72h", "1", 201, nullptr, false, 72 * kH},
      {"d72h", "rp", "168h", "1", 409, Json::parse(R"({"error":"retention policy conflicts with an existing policy"})"),
       false},
      {"d72h", "rp", "72h", "3", 409, Json::parse(R"({"error":"retention policy conflicts with an existing policy"})"),
       false},
      // Names the cluster would keep are held to the console's length of
      // names, counted in characters.
      {std::string(256, 'n'), "rp", "72h", "1", 400,
       Json::parse(R"({"errors":{"name":["Name must be at most 255 characters long."]}})"), false},
      {"longpolicy", std::string(256, 'p'), "72h", "1", 400,
       Json::parse(R"({"errors":{"retention_policy":["Retention Policy must be at most 255 characters long."]}})"),
       false},
      {std::string(255, 'n'), std::string(255, 'p'), "72h", "1", 201, nullptr, true, 72 * kH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name=" + c.name + " policy=" + c.policy + " duration=" + c.duration + " factor=" + c.factor);
    const int before = Commands(2);
    std::string form = "cluster_id=2&duration=" + c.duration + "&replication-factor=" + c.factor;
    if (!c.name.empty()) form += "&name=" + c.name;
    if (!c.policy.empty()) form += "&retention-policy=" + c.policy;
    auto r = Create(admin_cookie, form);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Commands(2) - before, c.sent ? 1 : 0);
    if (c.status != 201) {
      EXPECT_EQ(Parse(r), c.body);
      if (!c.name.empty() && c.name != "d72h") {
        EXPECT_FALSE(On(2, c.name));
      }
      continue;
    }
    Json db = Parse(r);
    EXPECT_EQ(db["Name"], c.name);
    auto held = On(2, c.name);
    ASSERT_TRUE(held);
    const auto* rp = held->RetentionPolicy(c.policy);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->Duration, c.kept);
    EXPECT_EQ(rp->ReplicaN, c.copies);
  }
  EXPECT_EQ(Commands(1), 0);
}

TEST_F(DatabaseCreation, OnTheNamedClusterOnlyAndOnlyForThoseItAllows) {
  const std::string form = "name=metrics&retention-policy=week&duration=168h&replication-factor=1";

  auto second = Create(admin_cookie, form + "&cluster_id=2");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_TRUE(On(2, "metrics"));
  EXPECT_FALSE(On(1, "metrics"));
  EXPECT_EQ(Commands(1), 0);

  // Without a cluster: the first registered, as before.
  ASSERT_EQ(Create(admin_cookie, "name=logs&retention-policy=week&duration=168h&replication-factor=1").status, 201);
  EXPECT_TRUE(On(1, "logs"));
  EXPECT_FALSE(On(2, "logs"));

  // A cluster that is not registered: 404, nothing anywhere.
  for (const char* id : {"99", "abc", "2%20"}) {
    SCOPED_TRACE(id);
    auto r = Create(admin_cookie, "name=ghost&retention-policy=week&duration=168h&replication-factor=1&cluster_id=" +
                                      std::string(id));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_THAT(Parse(r)["error"].get<std::string>(), HasSubstr("is registered"));
  }
  EXPECT_FALSE(On(1, "ghost"));
  EXPECT_FALSE(On(2, "ghost"));

  // A console user is asked about on the cluster named: a link to the
  // first cluster with CreateDatabase there says nothing about the second.
  models::User dev = AddUser("dev@example.com");
  const std::string dev_cookie = SignIn(dev);
  models::UserClusterLink on1{.UserID = dev.ID, .ClusterID = "1", .ClusterUser = "dev1"};
  Insert(on1);
  {
    std::lock_guard lock(mu);
    grants = {"1/dev1/CreateDatabase"};
  }
  const int before = Commands(2);
  auto unlinked = Create(dev_cookie, "name=devdb&retention-policy=week&duration=168h&replication-factor=1&cluster_id=2");
  EXPECT_EQ(unlinked.status, 401) << unlinked.body;
  EXPECT_EQ(unlinked.body, R"({"error":"Unauthorized"})");

  // Linked to the second, without CreateDatabase there: refused.
  models::UserClusterLink on2{.UserID = dev.ID, .ClusterID = "2", .ClusterUser = "dev2"};
  Insert(on2);
  auto refused = Create(dev_cookie, "name=devdb&retention-policy=week&duration=168h&replication-factor=1&cluster_id=2");
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(Commands(2), before);
  EXPECT_FALSE(On(2, "devdb"));

  {
    std::lock_guard lock(mu);
    grants.push_back("2/dev2/CreateDatabase");
  }
  auto granted = Create(dev_cookie, "name=devdb&retention-policy=week&duration=168h&replication-factor=1&cluster_id=2");
  EXPECT_EQ(granted.status, 201) << granted.body;
  EXPECT_TRUE(On(2, "devdb"));
  EXPECT_FALSE(On(1, "devdb"));
}

}  // namespace
}  // namespace actions::api::int_::v1
