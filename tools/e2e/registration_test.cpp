// End-to-end tests of node registration and cluster removal with the built
// console on SQLite and the simulated cluster: registrations that would
// rewrite or multiply a stored cluster's nodes are refused and leave its
// rows as they were, the console still reaches the real nodes after a
// restart, a real node with a new version registers, clusters whose nodes
// are gone are removed after a restart, and a rebalance of a cluster that
// does not answer says so.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/black_hole.h"
#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr auto kLimit = base::testing::kTestWaitLimit;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// Every stored node row, whole, as the SQLite command-line tool prints it.
std::string StoredRows(const Console& console) {
  Process dump("/usr/bin/sqlite3", {"-line", (console.dir() / "console.db").string(), "select * from products order by id"},
               console.dir(), Env{}, console.dir(), "rows");
  EXPECT_EQ(dump.Wait(), 0) << dump.Err();
  return dump.Out();
}

// The registration meta node 0 of `cluster` sends, with `changes` applied.
std::string Registration(const simcluster::Cluster& cluster, const json& changes) {
  json body = json::parse(cluster.RegistrationBody(0));
  body.update(changes);
  return body.dump();
}

// The address meta node `i` of `cluster` listens on, without the port.
std::string NodeIP(simcluster::Cluster& cluster, std::size_t i = 0) {
  const std::string addr = cluster.meta(i).addr();
  return addr.substr(0, addr.rfind(':'));
}

// A browser stand-in that sends from the address of meta node `i`.
std::unique_ptr<Browser> FromNode(const Console& console, simcluster::Cluster& cluster, std::size_t i = 0) {
  auto b = std::make_unique<Browser>(console.url());
  b->set_source(NodeIP(cluster, i));
  return b;
}

// The administrator's DELETE of a cluster, as the page's form sends it.
Reply RemoveByForm(Browser& b, const std::string& cluster_id) {
  return b.Do("POST", "/clusters/" + cluster_id, "_method=DELETE", "application/x-www-form-urlencoded",
              {"Origin: " + b.base()});
}

// A registered cluster's stored node cannot be rewritten, multiplied or
// doubled under another spelling of its ID by registrations that do not
// come from that node as it is reached; after a restart the console still
// reaches the real node, which then registers with a new version.
TEST(Registration, StoredNodesChangeOnlyThroughTheNodeItself) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"2s\"\n";  // how long a node may take to answer
  Console console(o);
  ASSERT_TRUE(console.Start());
  ASSERT_FALSE(cluster->Register(console.url(), kLimit)) << console.Log();
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *cluster));
  const std::string id = Id(*cluster);
  const std::string host = cluster->meta(0).addr();
  const std::string stored = StoredRows(console);
  ASSERT_NE(stored.find("http://" + host), std::string::npos) << stored;

  // Sent from the host they name (the node's address, or this one's), so
  // that what the cluster says of them is the answer.
  struct Forged {
    const char* name;
    json changes;
    int status;
    std::string says;
    bool from_node = false;
  };
  const std::vector<Forged> forged = {
      {"TLS to a plain node, another admin URL and version",
       {{"host", "https://" + host}, {"admin_url", "http://evil.example/"}, {"version", "9.9-evil"}},
       500,
       "the meta node at https://" + host + " could not be reached",
       true},
      {"a leading zero", {{"cluster_id", "0" + id}, {"display_name", "Second"}}, 422, "cluster_id"},
      {"a sign", {{"cluster_id", "+" + id}, {"display_name", "Third"}}, 422, "cluster_id"},
      {"a node the cluster does not list", {{"node_id", "99"}}, 409, "does not list this node ID", true},
      {"an address the cluster does not list", {{"host", "http://127.0.0.1:9"}}, 409, "does not list this meta node"},
  };
  auto node = FromNode(console, *cluster);
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.name);
    Reply r = (f.from_node ? *node : b).PostJSON("/api/v1/products", Registration(*cluster, f.changes));
    EXPECT_EQ(r.status, f.status) << r.body;
    EXPECT_NE(r.body.find(f.says), std::string::npos) << r.body;
    EXPECT_EQ(StoredRows(console), stored);
  }
  Reply list = b.Get("/api/int/v1/clusters");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Parse(list).size(), 1u) << list.body;

  // The node registers again as stored while it does not answer: at once,
  // and nothing changes.
  cluster->meta(0).Hang();
  Reply again = b.PostJSON("/api/v1/products", cluster->RegistrationBody(0));
  cluster->meta(0).Resume();
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(StoredRows(console), stored);

  // After a restart the console reaches the cluster through the stored node.
  console.Stop();
  ASSERT_TRUE(console.Start());
  Browser after(console.url());
  ASSERT_EQ(after.PostForm("/auth", kSignIn).status, 302);
  Reply nodes;
  EXPECT_TRUE(Eventually([&] {
    nodes = after.Get("/api/int/v1/clusters/" + id + "/nodes", "application/json");
    return nodes.status == 200;
  })) << nodes.status << " " << nodes.body << console.Log();
  EXPECT_NE(nodes.body.find(cluster->data(0).addr()), std::string::npos) << nodes.body;

  // The real node, restarted with a new version, registers fine.
  Reply upgraded = FromNode(console, *cluster)->PostJSON("/api/v1/products", Registration(*cluster, {{"version", "2.0.0-sim"}}));
  EXPECT_EQ(upgraded.status, 201) << upgraded.body;
  const std::string now = StoredRows(console);
  EXPECT_NE(now.find("2.0.0-sim"), std::string::npos) << now;
  EXPECT_NE(now.find("http://" + host), std::string::npos) << now;
  EXPECT_EQ(Parse(after.Get("/api/int/v1/clusters")).size(), 1u);
  EXPECT_TRUE(console.Running());
}

// Every registration that would change what the console stores of a
// registered cluster (a field of its row, another name, another listed node
// ID), sent from another address than its node's, is refused with 403 and
// leaves the rows byte for byte as they were, also when it names the node
// in forwarding headers (believed from trusted proxies only). A host that is
// more than an origin is refused with 422 under "host", even from the node.
// Fields the console keeps itself change nothing from anywhere. The node's
// own new version, sent from its address, is stored.
TEST(Registration, ChangesToAStoredClusterComeOnlyFromItsNode) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(Console::Options{});
  ASSERT_TRUE(console.Start());
  ASSERT_FALSE(cluster->Register(console.url(), kLimit)) << console.Log();
  const std::string host = cluster->meta(0).addr();
  const std::string stored = StoredRows(console);
  ASSERT_NE(stored.find("host = http://" + host + "\n"), std::string::npos) << stored;
  Browser other(console.url());  // from 127.0.0.1
  auto node = FromNode(console, *cluster);

  struct Forged {
    const char* name;
    json changes;
    std::vector<std::string> headers;
  };
  const std::vector<Forged> forged = {
      {"another admin URL and version", {{"admin_url", "http://evil.example/"}, {"version", "9.9.9"}}, {}},
      {"another version", {{"version", "9.9.9"}}, {}},
      {"another admin URL", {{"admin_url", "http://evil.example/"}}, {}},
      {"the host with a trailing slash", {{"host", "http://" + host + "/"}}, {}},
      {"another name", {{"name", "meta-2"}}, {}},
      {"another node ID the cluster lists", {{"node_id", std::to_string(cluster->data(0).id())}}, {}},
      {"forwarded as if from the node",
       {{"version", "9.9.9"}},
       {"X-Forwarded-For: " + NodeIP(*cluster), "X-Real-IP: " + NodeIP(*cluster)}},
      {"a node ID the cluster does not list", {{"node_id", "99"}}, {}},
      {"an address the cluster does not list", {{"host", "http://192.0.2.1:8091"}}, {}},
  };
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.name);
    Reply r = other.Do("POST", "/api/v1/products", Registration(*cluster, f.changes), "application/json", f.headers);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(Parse(r).value("error", "").find("must come from the node"), std::string::npos) << r.body;
    EXPECT_EQ(StoredRows(console), stored);
  }
  // The answer does not tell whether the cluster lists a host: the same for
  // its node's address and for an address it does not list, but for the
  // address named.
  const std::string port = host.substr(host.rfind(':') + 1);
  Reply listed = other.PostJSON("/api/v1/products", Registration(*cluster, {{"version", "9.9.9"}}));
  Reply unlisted = other.PostJSON("/api/v1/products",
                                  Registration(*cluster, {{"version", "9.9.9"}, {"host", "http://192.0.2.1:" + port}}));
  EXPECT_EQ(listed.status, 403) << listed.body;
  EXPECT_EQ(unlisted.status, listed.status) << unlisted.body;
  std::string named_back = unlisted.body;
  const std::size_t named = named_back.find("192.0.2.1");
  ASSERT_NE(named, std::string::npos) << unlisted.body;
  named_back.replace(named, 9, NodeIP(*cluster));
  EXPECT_EQ(named_back, listed.body);
  EXPECT_EQ(StoredRows(console), stored);

  // A host is an origin: no path, query, fragment or user information.
  for (const std::string& bad : {"http://" + host + "/evilpath?x=", "http://u:p@" + host, "http://" + host + "/?x=",
                                 "http://" + host + "#x", "http://" + host + "/evilpath"}) {
    for (Browser* from : {&other, node.get()}) {
      SCOPED_TRACE(bad + (from == &other ? " from another address" : " from the node"));
      Reply r = from->PostJSON("/api/v1/products", Registration(*cluster, {{"host", bad}}));
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_TRUE(Parse(r)["errors"].contains("host")) << r.body;
      EXPECT_EQ(StoredRows(console), stored);
    }
  }

  // What the console keeps itself is not taken from a registration.
  Reply kept = other.PostJSON("/api/v1/products",
                              Registration(*cluster, {{"id", 4242}, {"display_name", "Mine"},
                                                      {"created_at", "2001-01-01T00:00:00Z"},
                                                      {"updated_at", "2001-01-01T00:00:00Z"}}));
  EXPECT_EQ(kept.status, 201) << kept.body;
  EXPECT_EQ(StoredRows(console), stored);

  // The node itself, from its own address, with a new version.
  Reply upgraded = node->PostJSON("/api/v1/products", Registration(*cluster, {{"version", "2.0.0-sim"}}));
  EXPECT_EQ(upgraded.status, 201) << upgraded.body;
  const std::string now = StoredRows(console);
  EXPECT_NE(now.find("version = 2.0.0-sim\n"), std::string::npos) << now;
  EXPECT_NE(now.find("host = http://" + host + "\n"), std::string::npos) << now;
  EXPECT_EQ(Parse(other.Get("/api/int/v1/clusters")).size(), 1u);
  EXPECT_TRUE(console.Running());
}

// With [clusters] registration-networks set, a registration from outside
// them is refused with 403 before its node is reached or anything stored,
// new clusters included; behind a trusted proxy the address the proxy
// forwards is the one that counts, for the networks and for the sender
// check alike. Nodes inside register as before.
TEST(Registration, RegistrationNetworksBoundWhereRegistrationsComeFrom) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  BlackHole hole;
  Console::Options o;
  o.top_toml = "trusted-proxies = [\"127.0.0.1\"]\n";
  o.extra_toml = "[clusters]\nregistration-timeout = \"10m\"\nregistration-networks = [\"" + cluster->network() +
                 ".0/24\", \"fd00::/8\"]\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser outside(console.url());  // from 127.0.0.1, the trusted proxy
  const std::string empty = StoredRows(console);

  struct Outside {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
  };
  const std::vector<Outside> cases = {
      {"a new cluster", cluster->RegistrationBody(0), {}},
      {"a node that never answers", Registration(*cluster, {{"host", hole.url()}}), {}},
      {"forwarded from outside", cluster->RegistrationBody(0), {"X-Forwarded-For: 127.0.0.9"}},
  };
  for (const Outside& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = outside.Do("POST", "/api/v1/products", c.body, "application/json", c.headers);
    EXPECT_EQ(r.status, 403) << r.error << r.body;
    EXPECT_NE(Parse(r).value("error", "").find("not accepted from"), std::string::npos) << r.body;
    EXPECT_EQ(StoredRows(console), empty);
  }
  EXPECT_EQ(hole.accepted(), 0u);
  EXPECT_EQ(outside.Get("/api/int/v1/clusters").body, "[]");

  // The nodes themselves, and the node through the trusted proxy.
  ASSERT_FALSE(cluster->Register(console.url(), kLimit)) << console.Log();
  EXPECT_EQ(Parse(outside.Get("/api/int/v1/clusters")).size(), 1u);
  Reply proxied = outside.Do("POST", "/api/v1/products", Registration(*cluster, {{"version", "2.0.0-sim"}}),
                             "application/json", {"X-Forwarded-For: " + NodeIP(*cluster)});
  EXPECT_EQ(proxied.status, 201) << proxied.body;
  const std::string stored = StoredRows(console);
  EXPECT_NE(stored.find("version = 2.0.0-sim\n"), std::string::npos);

  // The proxy appends the address it saw: whatever the client put in front,
  // in a line of its own or in X-Real-IP, which this proxy does not set, is
  // not its address.
  const std::string neighbour = cluster->network() + ".250";  // inside the networks, no node
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string says;
  } forwarded[] = {
      {"the node's line before the proxy's", {"X-Forwarded-For: " + NodeIP(*cluster), "X-Forwarded-For: " + neighbour},
       "must come from the node"},
      {"the node's line before the proxy's, from outside",
       {"X-Forwarded-For: " + NodeIP(*cluster), "X-Forwarded-For: 127.0.0.9"}, "not accepted from 127.0.0.9"},
      {"the node in X-Real-IP", {"X-Real-IP: " + NodeIP(*cluster), "X-Forwarded-For: " + neighbour},
       "must come from the node"},
      {"the node in X-Real-IP alone", {"X-Real-IP: " + NodeIP(*cluster)}, "not accepted from 127.0.0.1"},
  };
  for (const auto& f : forwarded) {
    SCOPED_TRACE(f.name);
    Reply r = outside.Do("POST", "/api/v1/products", Registration(*cluster, {{"version", "6.6.6-forged"}}),
                         "application/json", f.headers);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(Parse(r).value("error", "").find(f.says), std::string::npos) << r.body;
    EXPECT_EQ(StoredRows(console), stored);
  }
  EXPECT_TRUE(console.Running());
}

// Clusters whose nodes are gone are removed after a restart, from the page
// the console shows for them and through the API; a user who is no
// administrator renames a cluster he is linked to, not another one, and
// removes none; rows under an old spelling of a cluster's ID are removed
// without touching the cluster.
TEST(Registration, ClustersThatAreNotConnectedAreRemoved) {
  auto first = StartCluster(1);
  auto second = StartCluster(1);
  auto third = StartCluster(1);
  ASSERT_TRUE(first && second && third);
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"2s\"\n";  // how long start-up waits on a gone cluster
  Console console(o);
  ASSERT_TRUE(console.Start());
  for (auto* c : {first.get(), second.get(), third.get()}) ASSERT_FALSE(c->Register(console.url(), kLimit));
  Browser admin(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(admin, *first));

  // Dan, no administrator, linked to the third cluster.
  Reply dan = admin.PostJSON("/api/int/v1/users", json{{"first_name", "Dan"},
                                                       {"last_name", "Member"},
                                                       {"email", "dan@example.com"},
                                                       {"password", "dan password 1"},
                                                       {"confirmation", "dan password 1"}}
                                                      .dump());
  ASSERT_EQ(dan.status, 201) << dan.body;
  Reply linked = admin.PostJSON("/api/int/v1/users/" + Parse(dan)["id"].dump() + "/cluster_links/batch",
                                json::array({{{"cluster_id", Id(*third)}, {"cluster_user", "dan"}}}).dump());
  ASSERT_EQ(linked.status, 201) << linked.body;

  // A row of the first cluster under an old spelling of its ID.
  {
    Process add("/usr/bin/sqlite3",
                {(console.dir() / "console.db").string(),
                 "insert into products (cluster_id, node_id, host, name, display_name, version, created_at, "
                 "updated_at) select '+' || cluster_id, node_id, host, name, 'Old', version, created_at, updated_at "
                 "from products where cluster_id = '" + Id(*first) + "'"},
                console.dir(), Env{}, console.dir(), "insert");
    ASSERT_EQ(add.Wait(), 0) << add.Err();
  }

  second->Stop();
  third->Stop();
  console.Stop();
  ASSERT_TRUE(console.Start());
  ASSERT_EQ(admin.PostForm("/auth", kSignIn).status, 302);

  // The second cluster's page offers its removal, which works.
  Reply page = admin.Get("/clusters/" + Id(*second) + "/overview");
  EXPECT_EQ(page.status, 404) << page.body;
  EXPECT_NE(page.body.find("action=\"/clusters/" + Id(*second) + "\""), std::string::npos) << page.body;
  Reply removed = RemoveByForm(admin, Id(*second));
  EXPECT_EQ(removed.status, 301) << removed.body;
  EXPECT_EQ(removed.location, console.url() + "/");

  // Dan renames and removes his cluster, and not the first one.
  Browser member(console.url());
  ASSERT_EQ(member.PostForm("/auth", "email=dan%40example.com&password=dan+password+1").status, 302);
  const std::string first_path = "/api/int/v1/clusters/" + Id(*first);
  EXPECT_EQ(member.Do("PUT", first_path, json{{"display_name", "mine"}}.dump(), "application/json").status, 403);
  EXPECT_EQ(member.Do("DELETE", "/clusters/" + Id(*first), "", "application/json").status, 401);
  Reply renamed = member.Do("PUT", "/api/int/v1/clusters/" + Id(*third), json{{"display_name", "Dan's"}}.dump(),
                            "application/json");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // Removing even his own cluster is an administrator's act.
  Reply kept = member.Do("DELETE", "/clusters/" + Id(*third), "", "application/json");
  EXPECT_EQ(kept.status, 401) << kept.body;
  EXPECT_NE(StoredRows(console).find("cluster_id = " + Id(*third) + "\n"), std::string::npos);
  Reply gone = admin.Do("DELETE", "/clusters/" + Id(*third), "", "application/json");
  EXPECT_EQ(gone.status, 301) << gone.body;

  // The old spelling through the API: the first cluster stays connected.
  Reply old = admin.Do("DELETE", "/clusters/%2B" + Id(*first), "", "application/json");
  EXPECT_EQ(old.status, 301) << old.body;
  const std::string rows = StoredRows(console);
  EXPECT_EQ(rows.find("+" + Id(*first)), std::string::npos) << rows;
  EXPECT_EQ(rows.find("cluster_id = " + Id(*second) + "\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("cluster_id = " + Id(*third) + "\n"), std::string::npos) << rows;
  json list = Parse(admin.Get("/api/int/v1/clusters"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["cluster_id"], Id(*first));
  Reply nodes;
  EXPECT_TRUE(Eventually([&] {
    nodes = admin.Get(first_path + "/nodes", "application/json");
    return nodes.status == 200;
  })) << nodes.body;
  EXPECT_TRUE(console.Running());
}

// A rebalance of a cluster whose meta node does not answer is answered as
// such, not as the console's own failure.
TEST(Registration, RebalanceOfAClusterThatDoesNotAnswerSaysSo) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  s.cluster->meta(0).Hang();
  Reply r = s.b->Do("POST", "/clusters/" + Id(*s.cluster) + "/rebalance", "", "", {"Origin: " + s.console->url()});
  s.cluster->meta(0).Resume();
  // A form's request gets the console's page, which says what failed.
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_NE(r.body.find("The cluster did not answer in time"), std::string::npos) << r.body;
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
