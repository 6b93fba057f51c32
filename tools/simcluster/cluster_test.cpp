// The simulated cluster driven by the console's own cluster clients: what
// the console says to meta and data nodes must be understood, and the
// answers must read back through the same clients.
#include "simcluster/cluster.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/client/exchange.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/auth_client.h"
#include "metamaster/service.h"
#include "metamaster/signed_request.h"
#include "web/server.h"
#include "web/url.h"

namespace simcluster {
namespace {

using dravenite::meta::Permission;
using nlohmann::json;

// Shared by the clusters and the tokens signed below: a token signed with another text must be
// refused.
constexpr const char* kSecret = "sim secret";

// `adjust` runs last and can override any option, the secret too. A failed start is recorded here
// and gives null, so each test asserts the pointer before using it.
std::unique_ptr<Cluster> StartCluster(const std::function<void(ClusterOptions&)>& adjust = nullptr) {
  ClusterOptions o;
  o.secret = kSecret;
  if (adjust) adjust(o);
  auto c = Cluster::Start(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// In index order, which puts the leader first.
std::vector<std::string> MetaAddrs(Cluster& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.meta_count(); ++i) out.push_back(c.meta(i).addr());
  return out;
}

// The registry's own path: open the meta client on the cluster's meta nodes,
// provision the default roles, then use the bundle.
std::shared_ptr<metamaster::Client> Connect(metamaster::Service& registry, Cluster& c) {
  auto added = registry.AddClient(MetaAddrs(c), false);
  EXPECT_TRUE(added) << added.error().Text();
  // The EXPECT above records the failure but does not leave the function, so without this return a
  // failed result would be dereferenced.
  if (!added) return nullptr;
  EXPECT_EQ(added->cluster_id, c.id());
  return added->client;
}

// Unix time in whole seconds, the unit in which the tests give SignToken its expiry: Now() + 600
// is ten minutes ahead.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The statement travels both escaped in the URL and plain in the body. An empty `auth` sends no
// Authorization header at all. A refusal such as 401 is still a reply, so callers check the status
// apart from the result.
base::Result<http::client::Reply> Query(const std::string& node, const std::string& q, const std::string& auth) {
  http::client::Request req;
  req.method = "POST";
  req.url = "http://" + node + "/query?db=_internal&q=" + web::FormEscape(q);
  req.body = q;
  if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
  return http::client::Send(req);
}

// Goes through the registry from connecting to changing meta data, and looks at the results from
// both sides: what the client reads back and what the cluster's State holds.
TEST(SimCluster, RegistryConnectsAndProvisionsRoles) {
  auto c = StartCluster();
  ASSERT_TRUE(c);
  metamaster::Service registry([](std::string_view) {});
  auto client = Connect(registry, *c);
  ASSERT_TRUE(client);

  // Databases come from the snapshot; a new one is a command followed by the
  // cache catching up.
  auto dbs = client->Databases();
  ASSERT_TRUE(dbs);
  // Just the seeded sample database so far, which makes the one created below easy to tell apart.
  ASSERT_EQ(dbs->size(), 1u);
  EXPECT_EQ(dbs->front().Name, "telegraf");
  kestrodb::services::meta::RetentionPolicyInfo rp;
  rp.Name = "week";
  rp.ReplicaN = 2;
  rp.Duration = 7 * 24 * base::kHour;
  auto made = client->CreateDatabaseWithRetentionPolicy("metrics", rp);
  ASSERT_TRUE(made) << made.error().Text();
  // Two layers are checked: the call succeeded, and it gave back a database rather than nothing.
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ((*made)->DefaultRetentionPolicy, "week");
  // Asks the State itself, so a client that merely updated its own cache would not pass. The
  // pointer is compared with null inside the same expression, while the temporary snapshot still
  // lives.
  ASSERT_NE(c->state().Snapshot().Database("metrics"), nullptr);

  // The default roles, provisioned through the leader.
  auto roles = client->Roles();
  ASSERT_TRUE(roles) << roles.error().Text();
  ASSERT_EQ(roles->count("Global Admin"), 1u);
  ASSERT_EQ(roles->count("Admin"), 1u);
  // CopyShard tells the two default roles apart: Global Admin holds it and Admin does not.
  EXPECT_TRUE(roles->at("Global Admin").Permissions.Contains("", Permission::CopyShard));
  EXPECT_FALSE(roles->at("Admin").Permissions.Contains("", Permission::CopyShard));
}

TEST(SimCluster, UsersRolesAndPermissionsThroughFollowers) {
  auto c = StartCluster([](ClusterOptions& o) { o.meta_nodes = 2; });
  ASSERT_TRUE(c);
  metamaster::Service registry([](std::string_view) {});
  // A bundle that starts at the follower: every change is redirected to
  // the leader, and reads are served anywhere.
  auto made = metamaster::NewDefaultClient({c->meta(1).addr(), c->meta(0).addr()}, false);
  ASSERT_TRUE(made);
  auto client = *made;
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means success here and in the
  // calls below.
  ASSERT_FALSE(client->Open());

  ASSERT_FALSE(client->AddGlobalAdmin("root", "secret1"));
  ASSERT_FALSE(client->AddUserWithHash("ann@example.com", "$2a$10$abcdefghijklmnopqrstuu5rsZzGZ2mUp0bf5bIevnvd/AGsUEFmy"));
  ASSERT_FALSE(client->CreateRole("Readers"));
  ASSERT_FALSE(client->AssignPermissionToRole("Readers", "telegraf", Permission::ReadData));
  ASSERT_FALSE(client->AssignRole("ann@example.com", "Readers"));
  // The follower must have seen user requests, since the bundle starts there, and the leader role
  // requests, which reach it by redirect. The bounds are lower limits because retries and reads
  // may add to the counts.
  EXPECT_GE(c->meta(1).hits("/user"), 1);
  EXPECT_GE(c->meta(0).hits("/role"), 1);

  auto users = client->Users();
  ASSERT_TRUE(users);
  // A new cluster has no users, so these are exactly root and ann.
  ASSERT_EQ(users->size(), 2u);
  auto assignments = client->UserRoleAssignments();
  ASSERT_TRUE(assignments);
  ASSERT_EQ(assignments->count("ann@example.com"), 1u);
  EXPECT_EQ(assignments->at("ann@example.com").front()->Name, "Readers");

  struct Case {
    std::string user, resource;
    Permission perm;
    bool want;
  };
  // Ann's role grants one permission on one database. The cases vary the permission, then the
  // resource, and each change must turn the answer to no. An unknown user is a plain no as well,
  // not an error.
  for (const Case& k : {Case{"root", "_internal", Permission::CreateUserAndRole, true},
                        Case{"ann@example.com", "telegraf", Permission::ReadData, true},
                        Case{"ann@example.com", "telegraf", Permission::WriteData, false},
                        Case{"ann@example.com", "_internal", Permission::ReadData, false},
                        Case{"nobody", "", Permission::ViewAdmin, false}}) {
    // `ok` says whether the question was answered and `*ok` is the answer. Testing `ok` alone
    // would let a wrong verdict through.
    auto ok = client->Authorized(k.user, k.resource, k.perm);
    ASSERT_TRUE(ok) << k.user;
    EXPECT_EQ(*ok, k.want) << k.user << " " << k.resource;
  }

  // The password the setup gave is checked by the cluster, not kept in clear.
  const Data snap = c->state().Snapshot();
  const auto* root = snap.User("root");
  ASSERT_NE(root, nullptr);
  // "$2a$" is the prefix of a bcrypt hash, so what is stored is not the text "secret1".
  EXPECT_TRUE(root->Hash.starts_with("$2a$"));

  // Refusals reach the caller with the cluster's reason; nothing changes.
  base::Error dup = client->CreateRole("Readers");
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Text().find("role already exists"), std::string::npos) << dup.Text();
  // The role is still assigned to ann at this point, and dropping it must succeed all the same.
  ASSERT_FALSE(client->DropRole("Readers"));
  EXPECT_EQ(c->state().Snapshot().Role("Readers"), nullptr);

  // One user by name, as a meta node answers GET /user?name=: the user of
  // exactly that name, whatever characters it holds, or none.
  ASSERT_FALSE(client->AddUserWithHash("a b&c/../x?y=1#z", "$2a$10$abcdefghijklmnopqrstuu5rsZzGZ2mUp0bf5bIevnvd/AGsUEFmy"));
  for (const char* name : {"root", "a b&c/../x?y=1#z"}) {
    auto u = client->User(name);
    ASSERT_TRUE(u) << name << ": " << u.error().Text();
    EXPECT_EQ(u->Name, name);
  }
  // Near misses: another case, a trailing space, and "a b", which is what the long name would be
  // cut to. None of them may match.
  for (const char* name : {"Root", "root ", "a b", "nobody"}) {
    auto u = client->User(name);
    ASSERT_FALSE(u) << name;
    // The specific error matters, because callers have to tell a missing user from a failed
    // request.
    EXPECT_TRUE(u.error() == metamaster::ErrUnableToFindUser) << name << ": " << u.error().Text();
  }
}

// Follows one shard through copy and removal, then kills the copy of a second one. The default
// options leave the third data node without shards, which makes it a destination that cannot
// already hold them.
TEST(SimCluster, ShardCopiesRunToTheEnd) {
  auto c = StartCluster();
  ASSERT_TRUE(c);
  metamaster::Service registry([](std::string_view) {});
  auto client = Connect(registry, *c);
  ASSERT_TRUE(client);

  auto cluster = client->ShowCluster();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  ASSERT_EQ(cluster->DataNodes.size(), 3u);
  ASSERT_EQ(cluster->MetaNodes.size(), 3u);
  for (const auto& n : cluster->DataNodes) EXPECT_EQ(n.Status, "joined");
  // The last node joined after the sample shards were placed.
  const auto fresh = cluster->DataNodes.back();
  auto shards = client->ShowShards();
  ASSERT_TRUE(shards);
  ASSERT_EQ(shards->size(), 8u);  // four groups of two shards, one copy each
  // With one copy per shard, the two nodes that joined before seeding share each group's two
  // shards, and the late node owns none.
  for (const auto& s : *shards) {
    ASSERT_EQ(s.Owners.size(), 1u);
    EXPECT_NE(s.Owners.front().ID, fresh.ID);
  }

  // A reference into `shards`, which stays untouched to the end of the test; later listings go
  // into `after`.
  const auto& shard = shards->front();
  const std::string src = shard.Owners.front().TCPAddr;
  ASSERT_FALSE(client->CopyShard(src, fresh.TCPAddr, shard.ID));
  // The copy is listed while it runs, then lands on the destination.
  auto running = client->CopyShardStatus();
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ(running->front().ShardID, shard.ID);
  EXPECT_EQ(running->front().Dest, fresh.TCPAddr);
  // The default shard size, 64 << 20 = 67108864 bytes.
  EXPECT_EQ(running->front().TotalSize, 64u << 20);
  auto done = client->CopyShardStatus();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
  EXPECT_EQ(c->state().copies_done(), 1);
  auto after = client->ShowShards();
  ASSERT_TRUE(after);
  // A copy adds an owner and leaves the source in place, so the shard now has two.
  ASSERT_EQ(after->front().Owners.size(), 2u);

  // A move removes the source's copy afterwards.
  ASSERT_FALSE(client->RemoveShard(src, shard.ID));
  after = client->ShowShards();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->front().Owners.size(), 1u);
  EXPECT_EQ(after->front().Owners.front().ID, fresh.ID);

  // A copy killed before it ends never lands.
  const auto& other = (*after)[1];
  ASSERT_FALSE(client->CopyShard(other.Owners.front().TCPAddr, fresh.TCPAddr, other.ID));
  ASSERT_FALSE(client->KillCopyShard(other.Owners.front().TCPAddr, fresh.TCPAddr, other.ID));
  auto none = client->CopyShardStatus();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty status list alone could also mean that the copy had finished. The count still being
  // 1, from the first copy, shows that this one did not.
  EXPECT_EQ(c->state().copies_done(), 1);
}

TEST(SimCluster, DataNodeChecksTokensAndAnswersTheConsolesQueries) {
  auto c = StartCluster([](ClusterOptions& o) {
    // Two nodes and two copies give one shard per group, so the two groups make two shards, each
    // held by both nodes. The sizes and counts expected below follow from this.
    o.data_nodes = 2;
    o.unbalanced = false;
    o.replicas = 2;
    o.shard_groups = 2;
  });
  ASSERT_TRUE(c);
  // The hash is a mere filler, since alice is identified by signed tokens in this test and not by
  // a password. The lambda's base::Error is false on success, while the result of Change is
  // asserted true.
  ASSERT_TRUE(c->state().Change([](Data& d) { return d.CreateUser("alice", "$2a$10$x", std::nullopt); }));
  const std::string node = c->data(0).addr();
  auto token = metamaster::SignToken("alice", Now() + 600, kSecret);
  ASSERT_TRUE(token);

  struct Refused {
    std::string name, auth;
  };
  // Each of these tokens is wrong in one respect: the key, the expiry, or a user the cluster does
  // not have. A node that skipped one of the checks would accept the matching token.
  auto wrong_key = metamaster::SignToken("alice", Now() + 600, "another secret");
  auto expired = metamaster::SignToken("alice", Now() - 1, kSecret);
  auto stranger = metamaster::SignToken("mallory", Now() + 600, kSecret);
  for (const Refused& r : {Refused{"no token", ""}, Refused{"basic", "Basic YTpi"},
                           Refused{"wrong key", "Bearer " + *wrong_key}, Refused{"expired", "Bearer " + *expired},
                           Refused{"unknown user", "Bearer " + *stranger}}) {
    auto reply = Query(node, "SHOW DATABASES", r.auth);
    ASSERT_TRUE(reply) << r.name;
    EXPECT_EQ(reply->status, 401) << r.name;
    EXPECT_TRUE(json::parse(reply->body).contains("error")) << r.name;
  }

  // The statistics of the database manager: one series per node holding
  // shards, and the counts.
  auto disk = Query(node,
                    "select last(diskBytes) AS \"diskBytes\", \"id\" AS \"shard_id\" from \"shard\" where "
                    "\"database\" = 'telegraf' group by nodeID",
                    "Bearer " + *token);
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->status, 200) << disk->body;
  auto series = json::parse(disk->body)["results"][0]["series"];
  // Grouping by nodeID gives one series for each of the two data nodes.
  ASSERT_EQ(series.size(), 2u);
  // Each node holds both shards, so its total is 2 * 67108864 = 134217728 bytes. Column 0 is the
  // time and column 1 the first selected value.
  EXPECT_EQ(series[0]["values"][0][1], 2 * (64 << 20));
  auto counts = Query(node,
                      "select last(numMeasurements) as \"measurements\", last(numSeries) as \"series\" from "
                      "\"database\" where nodeID = 'cluster' and \"database\" = 'telegraf'",
                      "Bearer " + *token);
  ASSERT_TRUE(counts);
  // The two measurements are the sample database's cpu and mem.
  EXPECT_EQ(json::parse(counts->body)["results"][0]["series"][0]["values"][0][1], 2);

  // Several statements, one result each; the rebalance plan's per-copy sizes.
  auto two = Query(node,
                   "SHOW DATABASES; select \"database\",retentionPolicy,diskBytes from \"shard\" where time < now() "
                   "group by id,nodeID order by time desc limit 1;",
                   "Bearer " + *token);
  ASSERT_TRUE(two);
  auto results = json::parse(two->body)["results"];
  // The semicolon at the end of the text must not add a third, empty result.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["series"][0]["values"][0][0], "telegraf");
  EXPECT_EQ(results[1]["series"].size(), 4u);  // two shards, two copies each
  // The node notes the user named in the token, which shows that the request ran as alice.
  EXPECT_EQ(c->data(0).seen().back().user, "alice");
}

// The console's meta proxy adds a bearer token; a meta node checks any token
// it is given, while the console's own calls carry none.
TEST(SimCluster, MetaNodeChecksTokensWhenGiven) {
  // One meta node is enough, as the check concerns a single node's own answer.
  auto c = StartCluster([](ClusterOptions& o) { o.meta_nodes = 1; });
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->state().Change([](Data& d) { return d.CreateUser("alice", "$2a$10$x", std::nullopt); }));
  auto good = metamaster::SignToken("alice", Now() + 600, kSecret);
  auto forged = metamaster::SignToken("alice", Now() + 600, "guess");
  auto stranger = metamaster::SignToken("mallory", Now() + 600, kSecret);
  struct Case {
    std::string name, auth;
    long status;
  };
  // Leaving the header out passes, but a header that is present has to hold a valid bearer token:
  // another scheme is refused just like a forged signature.
  for (const Case& k : {Case{"no token", "", 200}, Case{"signed", "Bearer " + *good, 200},
                        Case{"forged", "Bearer " + *forged, 401}, Case{"unknown user", "Bearer " + *stranger, 401},
                        Case{"not bearer", "Basic YTpi", 401}}) {
    http::client::Request req;
    req.method = "GET";
    req.url = c->meta(0).url() + "/show-cluster";
    // Skipped for the first case, since an empty header would not be the same as none.
    if (!k.auth.empty()) req.headers.emplace_back("Authorization", k.auth);
    auto reply = http::client::Send(req);
    ASSERT_TRUE(reply) << k.name;
    EXPECT_EQ(reply->status, k.status) << k.name << " " << reply->body;
  }
}

// Runs Register against a small server in this process. The first node's announcement meets two
// 503 answers and succeeds on the third request, and the fourth request is the second node's.
TEST(SimCluster, RegistrationWaitsForTheConsoleAndSendsEachMetaNode) {
  auto c = StartCluster([](ClusterOptions& o) { o.meta_nodes = 2; });
  ASSERT_TRUE(c);
  // A console stand-in that is down for its first two requests.
  std::mutex mu;
  // Filled by the handler on the server's side under `mu`, and holds only the bodies that were
  // answered 201.
  std::vector<json> bodies;
  int calls = 0;
  web::Server console([&](web::Request& r, web::ResponseWriter& w) {
    std::lock_guard l(mu);
    // `++calls` stands first in the condition, so each request is counted whatever its path.
    if (++calls <= 2 || r.path != "/api/v1/products") {
      w.WriteHeader(503);
      return;
    }
    bodies.push_back(json::parse(r.body));
    w.WriteHeader(201);
  });
  // Port 0 picks a free port. Listening before the thread starts means that the port is known and
  // connections are accepted when Register begins.
  ASSERT_FALSE(console.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)console.Serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(console.port());
  // The short pause keeps the two retries quick, and the 60 seconds are just an upper limit.
  base::Error err = c->Register(url, std::chrono::seconds(60), std::chrono::milliseconds(1));
  // The server is stopped and the thread joined before any assertion. A failed ASSERT returns from
  // the test, and destroying a std::thread that is still joinable ends the whole program. The join
  // also makes it right to read `bodies` without the lock.
  console.Shutdown();
  serving.join();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(bodies.size(), 2u);
  // IDs are sent as JSON strings, hence the conversion.
  EXPECT_EQ(bodies[0]["cluster_id"], std::to_string(c->id()));
  EXPECT_EQ(bodies[0]["host"], c->meta(0).url());
  EXPECT_EQ(bodies[1]["host"], c->meta(1).url());
  // Equal IDs would mean that the lookup by address failed for both nodes or found the same one
  // twice.
  EXPECT_NE(bodies[0]["node_id"], bodies[1]["node_id"]);
}

// The counterpart of the test above: 422 is below 500, so Register takes it as a final answer and
// returns after one request.
TEST(SimCluster, RegistrationRefusedIsReportedAtOnce) {
  auto c = StartCluster([](ClusterOptions& o) { o.meta_nodes = 1; });
  ASSERT_TRUE(c);
  web::Server console([&](web::Request&, web::ResponseWriter& w) {
    w.WriteHeader(422);
    w.Write(R"({"errors":{"host":["Host can not be blank."]}})");
  });
  ASSERT_FALSE(console.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)console.Serve(); });
  base::Error err =
      c->Register("http://127.0.0.1:" + std::to_string(console.port()), std::chrono::seconds(60));
  console.Shutdown();
  serving.join();
  ASSERT_TRUE(err);
  // The status reaches the caller in the error's text, which is where someone starting the
  // simulator would look for the reason.
  EXPECT_NE(err.Text().find("422"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace simcluster

namespace simcluster {
namespace {

// A GET of "/query" with the given parameters (already escaped).
base::Result<http::client::Reply> Ask(const std::string& node, const std::string& params, const std::string& token,
                                     const std::string& method = "GET") {
  // Sets no body, so with POST as well the statement travels in the URL. Unlike Query, it leaves
  // the database and precision to the caller.
  http::client::Request req;
  req.method = method;
  req.url = "http://" + node + "/query?" + params;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  return http::client::Send(req);
}

// Valid for ten minutes. If signing fails, that is recorded here and the empty string lets the
// caller go on to its own assertions.
std::string Token(const std::string& user) {
  auto t = metamaster::SignToken(user, Now() + 600, kSecret);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

// Reads the sample series as a data explorer would. One data node suffices, because it joins
// before the sample database is seeded.
TEST(SimCluster, SampleSeriesAnswerWithTimesInThePrecisionAsked) {
  auto c = StartCluster([](ClusterOptions& o) { o.data_nodes = 1; });
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->state().Change([](Data& d) { return d.CreateUser("alice", "$2a$10$x", std::nullopt); }));
  const std::string node = c->data(0).addr(), token = Token("alice");
  const std::string select = web::FormEscape("SELECT * FROM cpu LIMIT 2");
  struct Case {
    std::string epoch;
    json first;
  };
  // One instant in each precision, cut off and not rounded: .123456789 seconds end in 123456 as
  // microseconds, though 123457 would be nearer. In whole units, 1767571200 / 60 = 29459520
  // minutes and 1767571200 / 3600 = 490992 hours. Without `epoch` the time is text with all nine
  // decimals.
  for (const Case& k : {Case{"", "2026-01-05T00:00:00.123456789Z"}, Case{"ns", 1767571200123456789},
                        Case{"u", 1767571200123456}, Case{"ms", 1767571200123}, Case{"s", 1767571200},
                        Case{"m", 29459520}, Case{"h", 490992}}) {
    auto reply = Ask(node, "db=telegraf&q=" + select + (k.epoch.empty() ? "" : "&epoch=" + k.epoch), token);
    ASSERT_TRUE(reply) << k.epoch;
    ASSERT_EQ(reply->status, 200) << k.epoch << " " << reply->body;
    auto s = json::parse(reply->body)["results"][0]["series"][0];
    EXPECT_EQ(s["columns"], json({"time", "host", "usage_idle", "usage_user"})) << k.epoch;
    ASSERT_EQ(s["values"].size(), 2u) << k.epoch;
    EXPECT_EQ(s["values"][0][0], k.first) << k.epoch;
  }
  auto bad = Ask(node, "db=telegraf&epoch=days&q=" + select, token);
  ASSERT_TRUE(bad);
  // An unknown precision refuses the whole request instead of falling back to a default.
  EXPECT_EQ(bad->status, 400);

  // Named fields, the newest first; the measurements of the sample database
  // and of another; a statement the nodes cannot read.
  auto newest = Ask(node, "epoch=s&q=" + web::FormEscape("SELECT used_percent FROM telegraf.autogen.mem ORDER BY time DESC LIMIT 1"), token);
  ASSERT_TRUE(newest);
  auto row = json::parse(newest->body)["results"][0]["series"][0];
  EXPECT_EQ(row["columns"], json({"time", "used_percent"}));
  // 50 seconds after the first cpu point, so the descending order and the limit picked the newest
  // row.
  EXPECT_EQ(row["values"][0][0], 1767571250);
  auto shows = Ask(node, "db=telegraf&q=" + web::FormEscape("SHOW MEASUREMENTS; SELECT * FROM nothing; SHOW MEASUREMENTS ON x; SELEKT 1"), token);
  ASSERT_TRUE(shows);
  auto results = json::parse(shows->body)["results"];
  // A statement that cannot be read takes its own place in the list with an error, and the first
  // one is still answered. A measurement that does not exist gives a result without series.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["series"][0]["values"], json({{"cpu"}, {"mem"}}));
  EXPECT_FALSE(results[1].contains("series"));
  EXPECT_TRUE(results[3].contains("error"));
}

// Sends the statements to a data node and checks their effect in the State, since the reply to a
// successful change carries nothing but its number.
TEST(SimCluster, RetentionPolicyAndDropStatementsChangeTheMetaData) {
  auto c = StartCluster([](ClusterOptions& o) { o.data_nodes = 1; });
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->state().Change([](Data& d) { return d.CreateUser("alice", "$2a$10$x", std::nullopt); }));
  const std::string node = c->data(0).addr(), token = Token("alice");
  auto run = [&](const std::string& q) {
    auto reply = Ask(node, "q=" + web::FormEscape(q), token, "POST");
    // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion can be used
    // only in a function returning void.
    EXPECT_TRUE(reply && reply->status == 200) << q;
    return reply ? json::parse(reply->body)["results"][0] : json();
  };
  // Comparing the whole object also proves that there is no "error" next to the number.
  EXPECT_EQ(run("CREATE RETENTION POLICY \"week\" ON \"telegraf\" DURATION 7d REPLICATION 1 DEFAULT"), json({{"statement_id", 0}}));
  // The database is read from a snapshot kept for the checks: a pointer
  // into a temporary one would dangle.
  const Data snap = c->state().Snapshot();
  const auto* db = snap.Database("telegraf");
  ASSERT_NE(db, nullptr);
  ASSERT_NE(db->RetentionPolicy("week"), nullptr);
  EXPECT_EQ(db->RetentionPolicy("week")->Duration, 7 * 24 * base::kHour);
  // DEFAULT in the statement made the new policy take over from "autogen".
  EXPECT_EQ(db->DefaultRetentionPolicy, "week");

  // 30 minutes is below the one-hour minimum. The refusal comes inside a 200 reply, which is why
  // `run` checks only the status and leaves the error to its caller.
  EXPECT_EQ(run("CREATE RETENTION POLICY short ON telegraf DURATION 30m REPLICATION 1")["error"],
            "retention policy duration must be at least 1h0m0s");
  EXPECT_TRUE(run("CREATE RETENTION POLICY x ON nowhere DURATION 1h REPLICATION 1").contains("error"));
  run("DROP RETENTION POLICY \"week\" ON \"telegraf\"");
  // Takes a new snapshot, as `snap` dates from before the drop and would still show the policy.
  EXPECT_EQ(c->state().Snapshot().Database("telegraf")->RetentionPolicy("week"), nullptr);
  // A second database, so that the checks below can tell a drop of "telegraf" from one that clears
  // everything.
  run("CREATE DATABASE metrics");
  run("DROP DATABASE \"telegraf\"");
  const Data after = c->state().Snapshot();
  EXPECT_EQ(after.Database("telegraf"), nullptr);
  EXPECT_NE(after.Database("metrics"), nullptr);
}

TEST(SimCluster, PermissionsAreCheckedAsAClusterDoesWhenAsked) {
  // The same requests run on a new cluster each time, with the option off and then on, so the drop
  // in the first pass does not affect the second.
  for (bool checking : {false, true}) {
    SCOPED_TRACE(checking ? "checking" : "not checking");
    auto c = StartCluster([&](ClusterOptions& o) {
      o.data_nodes = 1;
      o.meta_nodes = 1;
      o.check_permissions = checking;
    });
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->state().Change([](Data& d) -> base::Error {
      dravenite::meta::ScopedPermissions read;
      // ReadData is all that "reader" gets, so each change tried below goes beyond it.
      read.Add("", {Permission::ReadData});
      if (base::Error err = d.CreateUser("reader", "$2a$10$x", read)) return err;
      // "other" exists so that changing somebody else's password fails for lack of permission and
      // not for lack of the user.
      return d.CreateUser("other", "$2a$10$x", std::nullopt);
    }));
    const std::string node = c->data(0).addr(), token = Token("reader");
    const long refused = checking ? 403 : 200;

    // Reading is allowed; dropping is not, and nothing is dropped.
    auto read = Ask(node, "db=telegraf&q=" + web::FormEscape("SELECT * FROM cpu LIMIT 1"), token);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    // One statement lacking its permission refuses the whole request with 403, even though another
    // stands before it.
    auto drop = Ask(node, "q=" + web::FormEscape("SHOW DATABASES; DROP DATABASE telegraf"), token, "POST");
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->status, refused) << drop->body;
    // The database is gone exactly when permissions are not checked.
    EXPECT_EQ(c->state().Snapshot().Database("telegraf") == nullptr, !checking);
    if (checking) {
      // The message quotes the one statement that was refused, not the whole text sent.
      EXPECT_EQ(json::parse(drop->body)["error"],
                "user reader lacks the permission DropDatabase on telegraf for: DROP DATABASE telegraf");
    }

    // The meta node: changes of users need CreateUserAndRole, but a user
    // may change its own password; reads are open.
    auto post = [&](const std::string& path, const json& body) {
      http::client::Request req;
      req.method = "POST";
      req.url = c->meta(0).url() + path;
      req.body = body.dump();
      req.headers.emplace_back("Authorization", "Bearer " + token);
      auto reply = http::client::Send(req);
      // 0 stands for no answer and equals neither expected status, so a failed connection cannot
      // pass for a refusal.
      return reply ? reply->status : 0L;
    };
    EXPECT_EQ(post("/user", {{"action", "create"}, {"user", {{"name", "x"}, {"password", "p"}}}}), refused);
    // The same action as in the next line; the name alone decides. Changing one's own password
    // gives 200 in both passes.
    EXPECT_EQ(post("/user", {{"action", "change-password"}, {"user", {{"name", "other"}, {"password", "p"}}}}), refused);
    EXPECT_EQ(post("/user", {{"action", "change-password"}, {"user", {{"name", "reader"}, {"password", "p"}}}}), 200);
    EXPECT_EQ(post("/role", {{"action", "create"}, {"role", {{"name", "r"}}}}), refused);
    http::client::Request get;
    get.method = "GET";
    get.url = c->meta(0).url() + "/user";
    get.headers.emplace_back("Authorization", "Bearer " + token);
    auto users = http::client::Send(get);
    ASSERT_TRUE(users);
    // Expected in both passes: listing users takes no permission, even for a user who may only
    // read data.
    EXPECT_EQ(users->status, 200);
  }
}

}  // namespace
}  // namespace simcluster
