// End-to-end tests: the built console executable against a simulated
// cluster, both on loopback, talking only HTTP as a browser and a cluster
// would.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "web/server_test_util.h"

namespace e2e {
namespace {

using nlohmann::json;
using simcluster::Data;
using dravenite::meta::Permission;

constexpr auto kLimit = base::testing::kTestWaitLimit;

TEST(EndToEnd, FirstRunSetupAndSignIn) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());

  // Before any console user exists the sign-up pages are what "/" leads to.
  Reply home = b.Get("/");
  EXPECT_EQ(home.status, 302);

  // Setup: the first cluster user, the cluster's name, the administrator.
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, *cluster));
  {
    const Data d = cluster->state().Snapshot();
    const auto* root = d.User("root");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->Permissions.Contains("", Permission::CopyShard));
    EXPECT_TRUE(root->Permissions.Contains("telegraf", Permission::ReadData));
    // The console connected the cluster and provisioned its default roles.
    EXPECT_NE(d.Role("Global Admin"), nullptr);
    EXPECT_NE(d.Role("Admin"), nullptr);
  }
  Reply named = b.PostJSON("/api/v1/setup/clusters/" + Id(*cluster), R"({"display_name":"sim"})");
  ASSERT_EQ(named.status, 201) << named.body;
  EXPECT_EQ(json::parse(named.body)["display_name"], "sim");

  Reply admin = b.PostJSON("/api/v1/setup/admin", AdminBody(Id(*cluster)).dump());
  ASSERT_EQ(admin.status, 201) << admin.body;
  EXPECT_EQ(json::parse(admin.body)["email"], "ada@example.com");
  // The password as the body sent it.
  EXPECT_EQ(json::parse(admin.body)["password"], "correct horse 1");

  // Setup is closed for good.
  for (const std::string& path : std::vector<std::string>{"/api/v1/setup/admin", "/api/v1/setup/cluster_user",
                                                          "/api/v1/setup/clusters/" + Id(*cluster)}) {
    Reply locked = b.PostJSON(path, "{}");
    EXPECT_EQ(locked.status, 401) << path;
    EXPECT_EQ(locked.body, R"({"error":"This API has been locked down!"})") << path;
  }

  // Sign out, then in again: a wrong password is refused, the right one
  // opens a session.
  Browser visitor(console.url());
  const std::string overview = "/clusters/" + Id(*cluster) + "/overview";
  EXPECT_EQ(visitor.Get(overview).status, 302);  // the cluster pages need a session
  Reply wrong = visitor.PostForm("/auth", "email=ada%40example.com&password=nope");
  EXPECT_EQ(wrong.status, 401);
  Reply right = visitor.PostForm("/auth", "email=ada%40example.com&password=correct+horse+1");
  EXPECT_EQ(right.status, 302) << right.body;
  EXPECT_FALSE(right.location.empty());
  // Signed in, the cluster's screens are served from the cluster's snapshot.
  for (const std::string& page : {overview, "/clusters/" + Id(*cluster) + "/databases/manager/telegraf"}) {
    Reply shown = visitor.Get(page);
    EXPECT_EQ(shown.status, 200) << page << " " << shown.body;
    EXPECT_NE(shown.content_type.find("text/html"), std::string::npos) << page;
  }
  Reply out = b.Get("/logout");
  EXPECT_EQ(out.status, 302);

  EXPECT_TRUE(console.Running());
}

// A meta node that accepts requests and never answers: the console keeps
// serving everything that does not need the cluster, the call that does
// fails in bounded time, and once the node answers again the same call
// works. Nothing written before is lost.
TEST(EndToEnd, MetaNodeThatStopsAnswering) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, *cluster));

  cluster->meta(0).Hang();
  const std::string body = json{{"cluster_id", Id(*cluster)}, {"username", "second"}, {"password", "second-pass"}}.dump();
  Reply stuck = b.PostJSON("/api/v1/setup/cluster_user", body);
  // Out of time before any change went out (the user's check is a read),
  // the answer says so, without claiming the node may still apply anything.
  EXPECT_EQ(stuck.status, 504) << stuck.body;
  EXPECT_NE(stuck.body.find("try again in a moment"), std::string::npos) << stuck.body;
  EXPECT_EQ(stuck.body.find("may still carry out"), std::string::npos) << stuck.body;
  EXPECT_TRUE(stuck.error.empty()) << stuck.error;
  // Pages and the public API still answer.
  EXPECT_EQ(b.Get("/api/v1/jobs").status, 200);
  EXPECT_EQ(b.Get("/signup/admin/1").status, 200);

  // Like a frozen process woken up, the node may still apply the request the
  // console gave up on; a new one goes through.
  cluster->meta(0).Resume();
  Reply again = b.PostJSON("/api/v1/setup/cluster_user",
                           json{{"cluster_id", Id(*cluster)}, {"username", "third"}, {"password", "third-pass"}}.dump());
  EXPECT_EQ(again.status, 201) << again.body;
  const Data d = cluster->state().Snapshot();
  EXPECT_NE(d.User("root"), nullptr);
  EXPECT_NE(d.User("third"), nullptr);
  EXPECT_TRUE(console.Running());
}

// The running-queries screen is served once the cluster's control API has
// answered; when the cluster's meta nodes are gone, the error page says so.
TEST(EndToEnd, QueriesScreenWaitsForTheControlAPI) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const std::string queries = "/clusters/" + Id(*s.cluster) + "/queries";
  Reply served = s.b->Get(queries);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("react-root"), std::string::npos) << served.body;

  for (std::size_t i = 0; i < s.cluster->meta_count(); ++i) s.cluster->meta(i).Stop();
  Reply failed = s.b->Get(queries);
  EXPECT_GE(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.body.find("react-root"), std::string::npos) << failed.body;
  EXPECT_TRUE(s.console->Running());
}

// The store restarted under a running console: requests made while it is
// down fail with an answer, the process lives on, and once the store is back
// the same requests work on the records written before.
TEST(EndToEnd, StoreRestartedUnderIt) {
  PostgresServer pg;
  ASSERT_TRUE(pg.ok()) << pg.why();
  Console::Options o;
  o.db_url = pg.URL();
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_EQ(b.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);

  ASSERT_TRUE(pg.Stop());
  Browser visitor(console.url());
  Reply down = visitor.PostForm("/auth", "email=ada%40example.com&password=correct+horse+1");
  EXPECT_TRUE(down.error.empty()) << down.error;
  EXPECT_GE(down.status, 400);
  EXPECT_TRUE(console.Running());

  ASSERT_TRUE(pg.Start());
  // The first requests after the restart may still meet the broken
  // connection; the console must recover without being restarted.
  Reply up;
  EXPECT_TRUE(Eventually([&] {
    up = visitor.Get("/api/v1/jobs");
    return up.status == 200;
  })) << up.status << " " << up.body << "\n" << console.Log();
  Reply in = visitor.PostForm("/auth", "email=ada%40example.com&password=correct+horse+1");
  EXPECT_EQ(in.status, 302) << in.body;
  Reply locked = b.PostJSON("/api/v1/setup/cluster_user", "{}");
  EXPECT_EQ(locked.status, 401);
  EXPECT_TRUE(console.Running());
}

// The simulated cluster program on its own: it prints where its nodes
// answer and refuses to start without a shared secret.
TEST(EndToEnd, SimulatedClusterProgramStartsAndStops) {
  ASSERT_TRUE(fs::exists(kSimCluster)) << kSimCluster;
  const fs::path dir = TempDir("kq-e2e-sim");
  {
    Process sim(kSimCluster, {"--meta", "1", "--data", "2", "--cluster-id", "77"}, dir, {{"SHARED_SECRET", kSecret}},
                dir, "sim");
    ASSERT_TRUE(sim.started());
    std::string out;
    ASSERT_TRUE(Eventually([&] {
      out = sim.Out();
      return out.find("\ndata ") != std::string::npos && out.rfind('\n') > out.rfind("data ");
    })) << sim.Err();
    EXPECT_TRUE(out.starts_with("cluster 77\nmeta http://127.")) << out;
    // Its meta node answers the control API.
    const std::string meta = out.substr(out.find("meta ") + 5, out.find('\n', out.find("meta ")) - out.find("meta ") - 5);
    Browser b(meta);
    Reply shown = b.Get("/show-cluster");
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(json::parse(shown.body)["data"].size(), 2u);
    sim.Stop();
  }
  {
    // Without a secret it refuses to start.
    Process sim(kSimCluster, {}, dir, {}, dir, "nosecret");
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_NE(sim.Err().find("no shared secret"), std::string::npos);
  }
  fs::remove_all(dir);
}

// The simulated cluster program says when the console it registers with
// does not take the registration: the console's address and what failed,
// at once, and not again at every attempt.
TEST(EndToEnd, SimulatedClusterProgramSaysWhenItCannotRegister) {
  ASSERT_TRUE(fs::exists(kSimCluster)) << kSimCluster;
  const fs::path dir = TempDir("kq-e2e-sim-away");
  const auto lines = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  {
    // Nobody listens there.
    const std::string console = "http://127.0.0.1:" + std::to_string(FreeServerPort());
    Process sim(kSimCluster, {"--meta", "1", "--data", "1", "--console", console}, dir, {{"SHARED_SECRET", kSecret}}, dir,
                "refused");
    const std::string said = "kq-simcluster: cannot register with the console at " + console + ": ";
    std::string err;
    ASSERT_TRUE(Eventually([&] {
      err = sim.Err();
      return err.find(said) != std::string::npos && err.back() == '\n';
    })) << sim.Out() << err;
    const std::string line = err.substr(err.find(said), err.find('\n', err.find(said)) - err.find(said));
    EXPECT_TRUE(line.ends_with("; asking again until it answers")) << line;
    EXPECT_GT(line.size(), said.size() + std::string("; asking again until it answers").size()) << "what failed: " << line;
  }
  {
    // A console that answers 503 to each attempt: said once, with the
    // answer, over many attempts.
    std::atomic<int> asked{0};
    web::testing::LiveServer busy([&](web::Request&, web::ResponseWriter& w) {
      ++asked;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(503);
      w.Write(R"({"error":"too many registrations are waiting for their clusters; try again later"})");
    });
    const std::string console = "http://127.0.0.1:" + std::to_string(busy.port());
    Process sim(kSimCluster, {"--meta", "1", "--data", "1", "--console", console}, dir, {{"SHARED_SECRET", kSecret}}, dir,
                "busy");
    ASSERT_TRUE(Eventually([&] { return asked.load() >= 6; })) << sim.Err();
    const std::string err = sim.Err();
    EXPECT_EQ(lines(err, "cannot register with the console at " + console + ": 503 Service Unavailable"), 1) << err;
    EXPECT_NE(err.find("too many registrations are waiting"), std::string::npos) << err;
    sim.Stop();
  }
  fs::remove_all(dir);
}

// After setup the administrator signs in and reaches the cluster's pages;
// a rebalance goes through the job queue to the cluster's nodes, and the
// cluster's registration can be removed. The configured URL is https, so
// the session cookie only travels over https.
TEST(EndToEnd, ClusterPagesOfASignedInUser) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o = WithCluster(*cluster);
  o.url = "https://console.example.com";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, *cluster));
  ASSERT_EQ(b.PostJSON("/api/v1/setup/admin", AdminBody(Id(*cluster)).dump()).status, 201);

  Browser anonymous(console.url());
  Reply refused = anonymous.Get("/clusters/" + Id(*cluster) + "/overview", "application/json");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Unauthorized Access"})");

  Reply in = b.PostForm("/auth", "email=ada%40example.com&password=correct+horse+1");
  ASSERT_EQ(in.status, 302) << in.body;
  EXPECT_NE(in.headers.find("; Secure"), std::string::npos) << in.headers;

  // The cookie jar keeps a Secure cookie for https only: carry it by hand.
  const std::string cookie = SessionCookieHeader(in);
  ASSERT_FALSE(cookie.empty()) << in.headers;
  auto with_cookie = [&](const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& ct = "") {
    Browser fresh(console.url());
    return fresh.Do(method, path, body, ct, {cookie});
  };

  Reply home = with_cookie("GET", "/?welcome=true");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.location, console.url() + "/clusters/" + Id(*cluster) + "/overview?welcome=true");
  Reply overview = with_cookie("GET", "/clusters/" + Id(*cluster) + "/overview");
  EXPECT_EQ(overview.status, 200);
  EXPECT_NE(overview.body.find("react-root"), std::string::npos);
  EXPECT_EQ(with_cookie("PUT", "/clusters/" + Id(*cluster) + "/overview").status, 405);
  EXPECT_EQ(with_cookie("GET", "/clusters/" + Id(*cluster) + "/queries").status, 200);

  // The administrator's cluster user holds every permission: the rebalance
  // is accepted and its copies reach the cluster.
  Reply rebalance = with_cookie("POST", "/clusters/" + Id(*cluster) + "/rebalance");
  EXPECT_EQ(rebalance.status, 200) << rebalance.body;
  EXPECT_NE(rebalance.headers.find("Redirect: tasks"), std::string::npos) << rebalance.headers;
  EXPECT_TRUE(Eventually([&] { return cluster->state().copies_started() > 0; }, kLimit)) << console.Log();

  Reply removed = with_cookie("POST", "/clusters/" + Id(*cluster), "_method=DELETE",
                              "application/x-www-form-urlencoded");
  EXPECT_EQ(removed.status, 301) << removed.body;
  EXPECT_EQ(removed.location, console.url() + "/");
  EXPECT_TRUE(console.Running());
}

// The browser client's ways into a cluster through the built console: a
// signed query through the data proxy, a meta-node call through the meta
// proxy, and a role made and dropped through the roles pages.
TEST(EndToEnd, ProxiesAndRolesOfASignedInAdministrator) {
  auto cluster = StartCluster(2);
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *cluster));

  const std::string node = "http://" + cluster->data(0).addr();
  Reply q = b.Get("/clusters/" + Id(*cluster) + "/proxy?proxy_url=" +
                  Escape(node + "/query?epoch=ms&q=SHOW DATABASES&q=SHOW RETENTION POLICIES ON telegraf"));
  ASSERT_EQ(q.status, 200) << q.body << console.Log();
  json results = json::parse(q.body, nullptr, false);
  ASSERT_TRUE(results.contains("results")) << q.body;
  EXPECT_EQ(results["results"].size(), 2u) << q.body;
  EXPECT_NE(q.body.find("telegraf"), std::string::npos) << q.body;
  auto seen = cluster->data(0).seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().q, "SHOW DATABASES;SHOW RETENTION POLICIES ON telegraf");
  EXPECT_EQ(seen.back().user, "root");

  const std::size_t before = seen.size();
  Reply foreign = b.Get("/clusters/" + Id(*cluster) + "/proxy?proxy_url=" +
                        Escape("http://" + cluster->meta(0).addr() + "/show-shards?q=x"));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(cluster->meta(0).hits("/show-shards"), 0);
  EXPECT_EQ(cluster->data(0).seen().size(), before);

  Reply shown = b.Get("/api/int/v1/clusters/" + Id(*cluster) + "/meta/show-cluster");
  ASSERT_EQ(shown.status, 200) << shown.body;
  json nodes = json::parse(shown.body, nullptr, false);
  ASSERT_TRUE(nodes.contains("data")) << shown.body;
  EXPECT_EQ(nodes["data"].size(), cluster->data_count());

  Reply created = b.PostForm("/clusters/" + Id(*cluster) + "/roles/create", "roleName=Night+Shift");
  EXPECT_EQ(created.status, 302) << created.body << console.Log();
  EXPECT_EQ(created.location, console.url() + "/clusters/" + Id(*cluster) + "/roles");
  EXPECT_NE(cluster->state().Snapshot().Role("Night Shift"), nullptr);
  Reply dropped = b.PostForm("/clusters/" + Id(*cluster) + "/roles/night-shift", "_method=DELETE");
  EXPECT_EQ(dropped.status, 302) << dropped.body << console.Log();
  EXPECT_EQ(cluster->state().Snapshot().Role("Night Shift"), nullptr);
  EXPECT_TRUE(console.Running());
}

// A meta node that stops answering while a request waits on it through the
// meta proxy: the rest of the console (its store included) keeps serving,
// a query through the data proxy goes through, and the held request ends
// with an answer once the node wakes up.
TEST(EndToEnd, MetaNodeHangingUnderTheMetaProxy) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  auto& cluster = s.cluster;
  Browser& b = *s.b;
  Browser other(s.console->url());
  ASSERT_EQ(other.PostForm("/auth", kSignIn).status, 302);

  // The console learns the cluster's data nodes with a first query.
  const std::string node = "http://" + cluster->data(0).addr();
  const std::string query = "/clusters/" + Id(*cluster) + "/proxy?proxy_url=" + Escape(node + "/query?q=SHOW DATABASES");
  ASSERT_EQ(other.Get(query).status, 200);

  const int before = cluster->meta(0).hits("/show-cluster");
  cluster->meta(0).Hang();
  Reply held;
  std::thread waiting([&] { held = b.Get("/api/int/v1/clusters/" + Id(*cluster) + "/meta/show-cluster"); });
  // The proxied request has reached the node and waits there.
  const bool reached = Eventually([&] { return cluster->meta(0).hits("/show-cluster") > before; });
  EXPECT_TRUE(reached);

  if (reached) {
    EXPECT_EQ(other.Get("/api/v1/jobs").status, 200);
    EXPECT_EQ(other.Get("/api/int/v1/me").status, 200);
    Reply q = other.Get(query);
    EXPECT_EQ(q.status, 200) << q.body;
  }

  cluster->meta(0).Resume();
  waiting.join();
  // Woken in time the node answers; past the proxy's time limit the console
  // says the node failed. Either way an answer, never a dropped connection.
  EXPECT_TRUE(held.error.empty()) << held.error;
  EXPECT_TRUE(held.status == 200 || held.status >= 500) << held.status << " " << held.body;
  EXPECT_EQ(other.Get("/api/int/v1/clusters/" + Id(*cluster) + "/meta/show-cluster").status, 200);
  EXPECT_TRUE(s.console->Running());
}

// The executable serves its largest asset from the archive it carries,
// whole and unchanged, again and again on one connection.
TEST(EndToEnd, LargeAssetsAreServedWholeFromTheArchive) {
  std::ifstream in(fs::path(KQ_SOURCE_ROOT) / "assets/javascripts/jquery.js", std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(want.size(), 100000u);
  Console console(Console::Options{});
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  for (int i = 0; i < 3; i++) {
    Reply r = b.Get("/assets/javascripts/jquery.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
    EXPECT_NE(r.headers.find("Content-Length: " + std::to_string(want.size())), std::string::npos) << r.headers;
    EXPECT_TRUE(r.body == want) << "got " << r.body.size() << " bytes";
  }
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
