#include "actions/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/cluster_test_util.h"
#include "base/wait_test_util.h"
#include "config/load/load.h"
#include "metamaster/client.h"
#include "metamaster/fake_meta_test_util.h"
#include "metamaster/signed_request.h"
#include "models/user_cluster_link.h"
#include "web/url.h"

namespace actions {
namespace {

using metamaster::fakemeta::FakeMeta;
using testing::ClusterPages;
using testing::FakeControlClient;
using testing::Headers;

constexpr char kSecret[] = "proxy test secret";

TEST(EncodedProxyURL, JoinsStatementsAndSortsKeys) {
  struct Case {
    const char* in;
    const char* want;  // the full URL; "" for an error
  } cases[] = {
      {"http://n1:8086/query?epoch=ms&q=SHOW RETENTION POLICIES&db=telegraf&rp=autogen&q=SHOW RETENTION POLICIES",
       "http://n1:8086/query?db=telegraf&epoch=ms&q=SHOW+RETENTION+POLICIES%3BSHOW+RETENTION+POLICIES&rp=autogen"},
      {"http://n1:8086/query?epoch=ms", "http://n1:8086/query?epoch=ms&q="},
      {"http://n1:8086/query", "http://n1:8086/query?q="},
      {"http://n1:8086/query?q=select+%22a%26b%22+from+m&epoch=ms",
       "http://n1:8086/query?epoch=ms&q=select+%22a%26b%22+from+m"},
      {"https://reader:pw@n1:8086/query?q=x", "https://n1:8086/query?q=x"},
      {"not a url", ""},
      {"/query?q=x", ""},
      {"ftp://n1/query?q=x", ""},
      {"http://n1:8086/query?q=%zz", ""},
      {"http://n 1:8086/query?q=x", ""},
      {"http://n1:8086/query?q=x#frag", "http://n1:8086/query?q=x"},
      // what a request cannot carry: refused here, in the console's words
      {"http://n1:8086/que|ry?q=x", ""},
      {"http://n1:8086/query%zz?q=x", ""},
      {"http://[::1/query?q=x", ""},
      {"http://n1:8086/query{x}?q=x", ""},
  };
  for (const auto& c : cases) {
    auto got = encodedProxyURL(c.in);
    if (c.want[0] == '\0') {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text().find("mismatch"), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(got->String(), c.want) << c.in;
    }
  }
}

TEST(CopyHeaders, AddsEveryValueAndSetsContentType) {
  web::Headers from, to;
  from.Add("Accept", "a/b");
  from.Add("Accept", "c/d");
  to.Add("Accept", "x/y");
  to.Set("Content-Type", "text/plain");
  copyHeaders(from, to);
  ASSERT_EQ(to.Values("Accept").size(), 3u);
  EXPECT_EQ(to.Values("Accept")[2], "c/d");
  EXPECT_TRUE(to.Has("Content-Type"));
  EXPECT_EQ(to.Get("Content-Type"), "");

  from.Add("content-type", "application/json");
  from.Add("Content-Type", "text/csv");
  copyHeaders(from, to);
  EXPECT_EQ(to.Values("Content-Type").size(), 1u);
  EXPECT_EQ(to.Get("Content-Type"), "application/json");
}

TEST(EndpointKey, FillsTheDefaultPortAndLowersCase) {
  EXPECT_EQ(EndpointKey("http", "Node1"), "node1:80");
  EXPECT_EQ(EndpointKey("HTTPS", "node1"), "node1:443");
  EXPECT_EQ(EndpointKey("http", "node1:"), "node1:80");
  EXPECT_EQ(EndpointKey("http", "10.0.0.5:8086"), "10.0.0.5:8086");
  EXPECT_EQ(EndpointKey("http", "[::1]"), "[::1]:80");
  EXPECT_EQ(EndpointKey("http", "[::1]:8086"), "[::1]:8086");
}

// The router with a registered cluster 1 (databases a and b) whose control
// API lists one data node, a loopback server of our own; its user and role
// client talks to a follower meta node that redirects to the leader.
class ProxyTest : public ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    saved_secret = config::Config.KestroConfig.SharedSecret;
    config::Config.KestroConfig.SharedSecret = kSecret;
    follower.Answer([this](web::Request& r, web::ResponseWriter& w) {
      w.Header().Set("Location", leader.url() + r.path);
      w.WriteHeader(307);
    });
    leader.Answer(200, R"({"ok":true})");
    auto bundle = metamaster::NewDefaultClient({follower.addr(), leader.addr()}, false);
    ASSERT_TRUE(bundle) << bundle.error().Text();
    control = std::make_shared<FakeControlClient>();
    control->AddDataNode(1, data.addr());
    (*bundle)->control = control;
    AddCluster(1, {"a", "b"}, *bundle);
    Serve();
    user = AddUser("ann@example.com", "s3cret-pass");
    Link(user, "1", "alice");
    SignIn("ann@example.com", "s3cret-pass");
  }
  void TearDown() override {
    config::Config.KestroConfig.SharedSecret = saved_secret;
    ClusterPages::TearDown();
  }

  void Link(const models::User& u, const std::string& cluster, const std::string& cluster_user) {
    models::UserClusterLink link;
    link.UserID = u.ID;
    link.ClusterID = cluster;
    link.ClusterUser = cluster_user;
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, link); }));
  }

  static std::string ProxyPath(const std::string& node_url) {
    return "/clusters/1/proxy?proxy_url=" + web::PercentEscape(node_url);
  }

  // The cluster user the request's bearer token names, checked as a node
  // checks it.
  static std::string TokenUser(const web::Headers& h) {
    auto auth = h.Values("Authorization");
    if (auth.size() != 1 || !auth[0].starts_with("Bearer ")) return "<no single bearer token>";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto claims = metamaster::VerifyToken(auth[0].substr(7), kSecret, now);
    if (!claims) return "<" + claims.error().Text() + ">";
    return claims->username;
  }

  std::string saved_secret;
  FakeMeta data, leader, follower, foreign;
  std::shared_ptr<FakeControlClient> control;
  models::User user;
};

TEST_F(ProxyTest, DataProxySendsTheSignedQueryAndPassesTheAnswerBack) {
  data.Answer([](web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Kestrodb-Version", "1.0");
    w.Header().Set("Set-Cookie", "node=1");
    w.WriteHeader(200);
    w.Write(R"({"results":[]})");
  });
  const std::string node = "http://" + data.addr() +
                           "/query?epoch=ms&q=SHOW RETENTION POLICIES ON a&db=a&rp=autogen&q=SHOW RETENTION POLICIES ON b";
  auto r = Do("GET", ProxyPath(node), "", {{"Accept", "application/json"}, {"Authorization", "Basic eDp5"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"results":[]})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.header.Get("X-Kestrodb-Version"), "1.0");
  EXPECT_FALSE(r.header.Has("Set-Cookie") && r.header.Get("Set-Cookie").starts_with("node="));

  auto seen = data.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/query");
  EXPECT_EQ(seen[0].query,
            "db=a&epoch=ms&q=SHOW+RETENTION+POLICIES+ON+a%3BSHOW+RETENTION+POLICIES+ON+b&rp=autogen");
  EXPECT_EQ(TokenUser(seen[0].header), "alice");
  EXPECT_FALSE(seen[0].header.Has("Cookie"));
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  // No Content-Type from the browser: the node gets an empty one.
  EXPECT_TRUE(seen[0].header.Has("Content-Type"));
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "");
}

TEST_F(ProxyTest, DataProxyPassesErrorsAndBodiesThrough) {
  data.Answer([](web::Request& r, web::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(400);
    w.Write(R"({"error":"error parsing query: )" + r.body + R"("})");
  });
  auto r = Do("POST", ProxyPath("http://" + data.addr() + "/query?q=x"), "bad statement",
              {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"error parsing query: bad statement"})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  auto seen = data.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "bad statement");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "text/plain");

  // A HEAD is answered without waiting for a body that never comes.
  r = Do("HEAD", ProxyPath("http://" + data.addr() + "/query?q=x"));
  EXPECT_EQ(r.status, 400);
  ASSERT_EQ(data.seen().size(), 2u);
  EXPECT_EQ(data.seen()[1].method, "HEAD");
}

TEST_F(ProxyTest, DataProxyRefusesTargetsOutsideTheCluster) {
  const std::string foreign_query = "/query?q=SHOW+DATABASES";
  struct Case {
    std::string proxy_url;
    int status;
  } cases[] = {
      {"http://" + foreign.addr() + foreign_query, 403},
      // The data node's host on another port.
      {"http://" + foreign.addr().substr(0, foreign.addr().find(':')) + ":1" + foreign_query, 403},
      {"http://" + data.addr() + "@" + foreign.addr() + foreign_query, 403},
      {"file:///etc/passwd", 400},
      {"no url at all", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", ProxyPath(c.proxy_url));
    EXPECT_EQ(r.status, c.status) << c.proxy_url << ": " << r.body;
  }
  for (const char* method : {"CONNECT", "TRACE"}) {
    EXPECT_EQ(Do(method, ProxyPath("http://" + data.addr() + "/query?q=x")).status, 405) << method;
  }
  EXPECT_TRUE(foreign.seen().empty());
  EXPECT_TRUE(data.seen().empty());

  // Without a link to the cluster nothing goes out: a user who is not an
  // administrator is refused at the door, an administrator gets no token
  // (the store's "no rows", which the error pages answer 404).
  AddUser("bob@example.com", "s3cret-pass");
  cookie.clear();
  SignIn("bob@example.com", "s3cret-pass");
  auto r = Do("GET", ProxyPath("http://" + data.addr() + "/query?q=x"));
  EXPECT_EQ(r.status, 403) << r.body;
  AddUser("root@example.com", "s3cret-pass", true);
  cookie.clear();
  SignIn("root@example.com", "s3cret-pass");
  r = Do("GET", ProxyPath("http://" + data.addr() + "/query?q=x"));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_TRUE(data.seen().empty());
}

// The token of each request names the link as the store holds it when the
// request comes: a link changed or removed counts from the next request on.
TEST_F(ProxyTest, EachRequestSignsWithTheLinkStoredWhenItCame) {
  const std::string target = ProxyPath("http://" + data.addr() + "/query?q=SHOW+DATABASES");
  auto relink = [&](const std::string& sql, std::vector<models::Value> args) {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return tx.Exec(sql, args); }));
  };
  ASSERT_EQ(Do("GET", target).status, 200);
  relink("update user_cluster_links set cluster_user = ? where user_id = ?", {std::string("alice2"), user.ID});
  ASSERT_EQ(Do("GET", target).status, 200);
  auto seen = data.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(TokenUser(seen[0].header), "alice");
  EXPECT_EQ(TokenUser(seen[1].header), "alice2");

  // A path naming no registered cluster is served for the first one, whose
  // link lets the user in; the call is signed for the path's cluster, to
  // which he has no link (the store's "no rows", answered 404).
  auto r = Do("GET", "/clusters/99/proxy?proxy_url=" + web::PercentEscape("http://" + data.addr() + "/query?q=x"));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(data.seen().size(), 2u);

  // A link to another cluster does not stand in for this one's.
  relink("update user_cluster_links set cluster_id = ? where user_id = ?", {std::string("2"), user.ID});
  r = Do("GET", target);
  EXPECT_EQ(r.status, 403) << r.body;
  relink("delete from user_cluster_links where user_id = ?", {user.ID});
  r = Do("GET", target);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(data.seen().size(), 2u);
}

// The data nodes are listed by asking a meta node; the store stays free for
// other requests meanwhile (with sqlite3 its lock is process-wide).
TEST_F(ProxyTest, ListingTheDataNodesDoesNotHoldTheStore) {
  base::testing::Gate listing, release;
  std::atomic<bool> listed = false;
  control->before_show_cluster = [&] {
    listing.Open();
    release.Wait();
    listed = true;
  };
  web::testing::Reply held;
  const std::string jar = cookie;
  std::thread query([&] {
    held = web::testing::Do(server->port(), "GET", ProxyPath("http://" + data.addr() + "/query?q=SHOW+DATABASES"),
                            {{"Cookie", jar}, {kConsoleClientHeader, "1"}});
  });
  ASSERT_TRUE(listing.Wait());
  auto me = web::testing::Do(server->port(), "GET", "/api/int/v1/me", {{"Cookie", jar}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_FALSE(listed) << "the signed-in read waited for the listing";
  release.Open();
  query.join();
  EXPECT_EQ(held.status, 200) << held.body;
}

// Requests that change nothing do not queue behind a change in progress
// (on the sqlite3 store too): a proxied query and a signed-in read are
// answered while another transaction holds uncommitted writes.
TEST_F(ProxyTest, QueriesAndSignedInReadsDoNotWaitForAChangeHoldingTheStore) {
  auto writer = store.db().Begin();
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  ASSERT_FALSE((*writer)->Exec("INSERT INTO explorers (cluster_id, created_at, updated_at) VALUES (?, ?, ?)",
                               {std::string("1"), models::Now(), models::Now()}));
  const std::string jar = cookie;
  auto query = std::async(std::launch::async, [&] {
    return web::testing::Do(server->port(), "GET", ProxyPath("http://" + data.addr() + "/query?q=SHOW+DATABASES"),
                            {{"Cookie", jar}, {kConsoleClientHeader, "1"}});
  });
  auto me = std::async(std::launch::async,
                       [&] { return web::testing::Do(server->port(), "GET", "/api/int/v1/me", {{"Cookie", jar}}); });
  const bool answered = query.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                        me.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ASSERT_FALSE((*writer)->Commit());
  EXPECT_TRUE(answered) << "a request that changes nothing waited for the open change";
  auto q = query.get();
  EXPECT_EQ(q.status, 200) << q.body;
  auto m = me.get();
  EXPECT_EQ(m.status, 200) << m.body;
}

TEST(DataNodeTargets, ListIsKeptPerBundleAndLoadedAgainForAnUnknownTarget) {
  auto control = std::make_shared<FakeControlClient>();
  control->AddDataNode(1, "10.0.0.5:8088");  // HTTP at its own address and at port 8086
  auto bundle = std::make_shared<metamaster::Client>();
  bundle->control = control;
  auto url = [](const char* text) { return *metamaster::ParseNodeURL(text); };
  const auto kLong = base::kHour;

  DataNodeTargets kept(kLong, kLong);
  EXPECT_TRUE(*kept.Allowed("1", bundle, url("http://10.0.0.5:8086/query")));
  EXPECT_TRUE(*kept.Allowed("1", bundle, url("http://10.0.0.5:8088/query")));
  EXPECT_FALSE(*kept.Allowed("1", bundle, url("http://10.0.0.6:8086/query")));
  EXPECT_FALSE(*kept.Allowed("1", bundle, url("http://10.0.0.5/query")));
  EXPECT_EQ(control->show_cluster_calls, 1);

  // Another bundle for the same cluster ID (registered anew): loaded anew.
  auto again = std::make_shared<metamaster::Client>();
  again->control = control;
  EXPECT_TRUE(*kept.Allowed("1", again, url("http://10.0.0.5:8086/")));
  EXPECT_EQ(control->show_cluster_calls, 2);

  // A node that joined since is found at once when the list may be
  // refreshed; the control API's failure is the error.
  DataNodeTargets eager(kLong, 0);
  EXPECT_TRUE(*eager.Allowed("1", bundle, url("http://10.0.0.5:8086/")));
  control->AddDataNode(2, "10.0.0.6:8088");
  EXPECT_TRUE(*eager.Allowed("1", bundle, url("http://10.0.0.6:8086/")));
  control->fail = base::Error::New("control API down");
  EXPECT_TRUE(*eager.Allowed("1", bundle, url("http://10.0.0.6:8086/")));
  EXPECT_FALSE(eager.Allowed("1", bundle, url("http://10.0.0.7:8086/")));

  // A list past its time while the control API fails: its own targets stay
  // allowed; other targets, or another bundle, are errors.
  DataNodeTargets stale(0, 0);
  control->fail = base::Error();
  EXPECT_TRUE(*stale.Allowed("1", bundle, url("http://10.0.0.5:8086/")));
  control->fail = base::Error::New("control API down");
  const int calls = control->show_cluster_calls;
  auto known = stale.Allowed("1", bundle, url("http://10.0.0.5:8086/"));
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_TRUE(*known);
  EXPECT_EQ(control->show_cluster_calls, calls + 1);
  EXPECT_FALSE(stale.Allowed("1", bundle, url("http://10.0.0.7:8086/")));
  EXPECT_FALSE(stale.Allowed("1", again, url("http://10.0.0.5:8086/")));
}

// The proxies act whatever the method: a GET carries statements for a data
// node and calls of the meta nodes' API. They serve only requests that show
// that they come from the console's own pages: the console client's header
// (which another site's page cannot make a browser send without asking
// first), or "same-origin" fetch metadata. Anything else is refused before
// anything reaches a node, whatever its method: another site's link, image
// or form, which may carry no Origin, Referer or fetch metadata at all.
TEST_F(ProxyTest, RequestsFromAnotherSiteReachNoNode) {
  data.Answer(200, R"({"results":[{}]})");
  const std::string query = ProxyPath("http://" + data.addr() + "/query?q=CREATE DATABASE x");
  const std::string meta = "/api/int/v1/clusters/1/meta/user";
  struct Case {
    std::string name;
    Headers headers;
    bool console_client;
  } refused[] = {
      {"nothing to tell", {}, false},
      {"same site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"typed or bookmarked", {{"Sec-Fetch-Site", "none"}}, false},
      {"own referer without fetch metadata", {{"Referer", "http://127.0.0.1/clusters/1/overview"}}, false},
      {"fetch metadata", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"other origin", {{"Origin", "https://evil.example"}}, true},
      {"opaque origin", {{"Origin", "null"}}, true},
      {"other referer", {{"Referer", "https://evil.example/page"}}, true},
      {"same origin claimed, other referer", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://evil.example/"}}, true},
  };
  for (const auto& c : refused) {
    console_client = c.console_client;
    for (const char* method : {"GET", "HEAD", "POST", "OPTIONS"}) {
      for (const std::string& target : {query, meta}) {
        SCOPED_TRACE(c.name + " " + method + " " + target);
        Headers h = c.headers;
        h.emplace_back("Content-Type", "application/json");
        auto r = Do(method, target, "", h);
        EXPECT_EQ(r.status, 403) << r.body;
        if (std::string_view(method) != "HEAD") {
          EXPECT_EQ(r.body, R"({"error":"Cross-site request refused"})");
        }
      }
    }
  }
  EXPECT_TRUE(data.seen().empty());
  EXPECT_TRUE(follower.seen().empty());
  EXPECT_TRUE(leader.seen().empty());

  // Fetch metadata of the console's own pages, without the header.
  console_client = false;
  const Headers own = {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://127.0.0.1/clusters/1/overview"}};
  auto q = Do("GET", query, "", own);
  EXPECT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(data.seen().size(), 1u);
  Headers json = own;
  json.emplace_back("Content-Type", "application/json");
  auto m = Do("GET", meta, "", json);
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(leader.seen().size(), 1u);
  // The console client's header alone, as over plain http by a host name
  // where browsers send no fetch metadata.
  console_client = true;
  EXPECT_EQ(Do("GET", query).status, 200);
  EXPECT_EQ(data.seen().size(), 2u);
  EXPECT_EQ(JSON("GET", meta).status, 200);
  EXPECT_EQ(leader.seen().size(), 2u);
}

TEST_F(ProxyTest, MetaProxyReachesTheLeaderWithTheSignedCall) {
  auto r = Do("POST", "/api/int/v1/clusters/1/meta/role", R"({"action":"create","role":{"name":"ops"}})",
              {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(follower.seen().size(), 1u);
  auto seen = leader.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/role");
  EXPECT_EQ(seen[0].body, R"({"action":"create","role":{"name":"ops"}})");
  EXPECT_EQ(TokenUser(seen[0].header), "alice");
  EXPECT_FALSE(seen[0].header.Has("Content-Type"));
  EXPECT_FALSE(seen[0].header.Has("Cookie"));

  leader.Answer(403, "");
  r = Do("GET", "/api/int/v1/clusters/1/meta/authorized?password=x&resource=db1");
  EXPECT_EQ(r.status, 403);
  // The meta node sent no Content-Type: none is added.
  EXPECT_FALSE(r.header.Has("Content-Type"));
  seen = leader.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/authorized");
  EXPECT_EQ(seen[0].query, "password=x&resource=db1");
}

// A user or role the meta proxy would have the cluster create under a name
// longer than the console's names is refused before anything is sent, the
// field named; other bodies, and other actions on such names, go on as sent.
TEST_F(ProxyTest, MetaProxyHoldsCreatedNamesToTheLengthOfNames) {
  const std::string long_name(256, 'x'), at_most(255, 'x');
  struct Case {
    std::string endpoint, body;
    bool sent;
  } cases[] = {
      {"role", R"({"action":"create","role":{"name":")" + long_name + R"("}})", false},
      {"user", R"({"action":"create","user":{"name":")" + long_name + R"(","password":"s3cret-pass"}})", false},
      // The meta nodes read member names in any letter case.
      {"user", R"({"Action":"create","USER":{"Name":")" + long_name + R"("}})", false},
      {"role", R"({"action":"create","role":{"name":")" + at_most + R"("}})", true},
      {"role", R"({"action":"add-users","role":{"name":")" + long_name + R"(","Users":["a"]}})", true},
      {"user", R"({"action":"create","role":{"name":")" + long_name + R"("},"user":{"name":"a"}})", true},
      {"role", "not json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    leader.Answer(200, R"({"ok":true})");
    auto r = Do("POST", "/api/int/v1/clusters/1/meta/" + c.endpoint, c.body,
                {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
    const auto seen = leader.seen();
    EXPECT_EQ(seen.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"errors":{"name":["Name must be at most 255 characters long."]}})");
  }
}

TEST_F(ProxyTest, MetaProxyRefusesOtherEndpointsAndReportsAnUnreachableLeader) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/int/v1/clusters/1/meta/show-shards", 404},
      {"POST", "/api/int/v1/clusters/1/meta/remove-shard", 404},
      {"DELETE", "/api/int/v1/clusters/1/meta/role", 405},
      {"POST", "/api/int/v1/clusters/1/meta/authorized", 405},
  };
  for (const auto& c : cases) EXPECT_EQ(Do(c.method, c.path, "", {}).status, c.status) << c.path;
  EXPECT_TRUE(follower.seen().empty());
  EXPECT_TRUE(leader.seen().empty());

  cookie.clear();
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/1/meta/user").status, 401);
  EXPECT_TRUE(follower.seen().empty());
}

TEST_F(ProxyTest, MetaProxyAnswers500WhenTheMetaNodeCannotBeReached) {
  // A closed port as the only meta node.
  auto bundle = metamaster::NewDefaultClient({"127.0.0.1:1"}, false);
  ASSERT_TRUE(bundle);
  AddProduct("2");
  (*bundle)->meta = std::make_shared<testing::FakeMetaClient>();
  metamaster::M->Put(2, *bundle);
  Link(user, "2", "alice");
  auto r = Do("GET", "/api/int/v1/clusters/2/meta/show-cluster");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(log.find("http: proxy error:"), std::string::npos) << log;
}

}  // namespace
}  // namespace actions
