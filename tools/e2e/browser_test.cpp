// The browser client in a real browser: headless Chromium, driven by the
// walk in browser/walk.mjs, against the built console and the simulated
// cluster (its nodes check permissions as a cluster does). The screenshots
// stay in the build folder (tools/e2e/screenshots) as the run's artifacts.
//
// While the walk runs, this test answers its hand-shake (see walk.mjs):
// "hang" makes every node of the cluster hold its answers, "resume" lets
// them go; "hold" makes the data nodes keep every SELECT running until it is
// killed, "await-held" is answered once one is held, "release" ends that;
// "register" registers a second cluster, started beforehand, and is answered
// once the console lists it with its users (it has connected it);
// "hang-second" makes that cluster's meta nodes hold their answers,
// "resume-second" lets them go; "stop-second" stops its nodes for good.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

const fs::path kNode = "/usr/bin/node";
const fs::path kChromium = "/usr/bin/chromium";
const fs::path kWalk = fs::path(KQ_SOURCE_ROOT) / "tools" / "e2e" / "browser" / "walk.mjs";
const fs::path kSecretWalk = fs::path(KQ_SOURCE_ROOT) / "tools" / "e2e" / "browser" / "secret.mjs";
const fs::path kScreensWalk = fs::path(KQ_SOURCE_ROOT) / "tools" / "e2e" / "browser" / "screens.mjs";
const fs::path kFirstDayWalk = fs::path(KQ_SOURCE_ROOT) / "tools" / "e2e" / "browser" / "firstday.mjs";
const fs::path kPlaywright = fs::path(KQ_SOURCE_ROOT) / "node_modules" / "playwright-core";
const fs::path kAxe = fs::path(KQ_SOURCE_ROOT) / "node_modules" / "axe-core" / "axe.min.js";

void Touch(const fs::path& p) { std::ofstream(p) << ""; }

TEST(Browser, WalkThroughTheConsole) {
  // scripts/install-deps.sh (run by scripts/test.sh) installs them all.
  for (const fs::path& p : {kNode, kChromium, kPlaywright, kAxe}) {
    ASSERT_TRUE(fs::exists(p)) << p << " is missing: run scripts/install-deps.sh";
  }
  simcluster::ClusterOptions o;
  o.secret = kSecret;
  o.meta_nodes = 1;
  o.check_permissions = true;
  auto started = simcluster::Cluster::Start(o);
  ASSERT_TRUE(started) << started.error().Text();
  simcluster::Cluster& cluster = **started;
  // The cluster that registers after set-up.
  simcluster::ClusterOptions o2;
  o2.secret = kSecret;
  o2.meta_nodes = 1;
  auto second = simcluster::Cluster::Start(o2);
  ASSERT_TRUE(second) << second.error().Text();
  // Made with the cluster's own tools, as the README says, for the
  // administrator to act as there.
  ASSERT_TRUE((*second)->state().Change([](simcluster::Data& d) {
    dravenite::meta::ScopedPermissions all;
    all.Add("", {dravenite::meta::Permission::ReadData, dravenite::meta::Permission::CreateUserAndRole});
    return d.CreateUser("keeper", "not a login", all);
  }));
  // The console's URL names it by a host name of its own, as a console on
  // a network is reached over plain http: the browser sends no fetch
  // metadata there.
  Console::Options co = WithCluster(cluster);
  co.url_host = "console.test";
  Console console(co);
  ASSERT_TRUE(console.Start());

  // The walk starts once the console has connected the cluster, as a person
  // would find it after the cluster came up.
  Browser b(console.url());
  Reply listed;
  ASSERT_TRUE(Eventually([&] {
    listed = b.Get("/api/int/v1/clusters", "application/json");
    auto j = nlohmann::json::parse(listed.body, nullptr, false);
    return listed.status == 200 && j.is_array() && !j.empty() && j[0]["cluster_users"].is_array();
  })) << listed.status << " " << listed.body;

  const fs::path shots = fs::path(KQ_BINARY_ROOT) / "tools" / "e2e" / "screenshots";
  const fs::path control = console.dir() / "control";
  // The last run's screenshots go; another run of the suite at once (the
  // stress mode of the test script) may be removing them too.
  std::error_code ignored;
  fs::remove_all(shots, ignored);
  fs::create_directories(control);
  Process walk(kNode, {kWalk.string()}, console.dir(),
               {{"KQ_CONSOLE_URL", console.public_url()},
                {"KQ_CLUSTER_ID", Id(cluster)},
                {"KQ_SECOND_CLUSTER_ID", Id(**second)},
                {"KQ_SCREENSHOTS", shots.string()},
                {"KQ_CONTROL", control.string()},
                {"KQ_CHROMIUM", kChromium.string()},
                {"HOME", console.dir().string()}},
               console.dir(), "walk");
  ASSERT_TRUE(walk.started());
  // The hand-shake: the walk's requests are files it writes; each is
  // answered once, after the cluster did what it asks.
  bool hung = false, resumed = false, holding = false, seen_held = false, released = false, registered = false,
       second_hung = false, second_resumed = false, second_stopped = false;
  while (!walk.Exited()) {
    if (!registered && fs::exists(control / "register")) {
      registered = true;
      base::Error err = (*second)->Register(console.url(), base::testing::kTestWaitLimit);
      EXPECT_FALSE(err) << err.Text();
      // Answered once the console has connected it (as at the start above,
      // now as the walk's administrator: with console users the list needs
      // a sign-in); a walk that is never answered fails on its own bound.
      Reply in = b.PostForm("/auth", kSignIn);
      EXPECT_EQ(in.status, 302) << in.body;
      const bool listed2 = !err && Eventually([&] {
        Reply r = b.Get("/api/int/v1/clusters", "application/json");
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (r.status != 200 || !j.is_array()) return false;
        for (const auto& c : j) {
          // Nobody is linked to it: listed without its users.
          if (c.value("cluster_id", "") == Id(**second)) return true;
        }
        return false;
      });
      EXPECT_TRUE(listed2) << "the second cluster was never connected\n" << console.Log();
      if (listed2) Touch(control / "registered");
    }
    if (!second_hung && fs::exists(control / "hang-second")) {
      for (std::size_t i = 0; i < (*second)->meta_count(); ++i) (*second)->meta(i).Hang();
      Touch(control / "second-hung");
      second_hung = true;
    }
    if (second_hung && !second_resumed && fs::exists(control / "resume-second")) {
      for (std::size_t i = 0; i < (*second)->meta_count(); ++i) (*second)->meta(i).Resume();
      Touch(control / "second-resumed");
      second_resumed = true;
    }
    if (!second_stopped && fs::exists(control / "stop-second")) {
      (*second)->Stop();
      Touch(control / "second-stopped");
      second_stopped = true;
    }
    if (!holding && fs::exists(control / "hold")) {
      cluster.state().set_hold_queries(true);
      Touch(control / "holding");
      holding = true;
    }
    if (holding && !seen_held && fs::exists(control / "await-held")) {
      // The walk waits meanwhile; the bound only keeps a lost query from
      // stopping the test for ever (the walk then fails on its own bound).
      if (cluster.state().WaitHeld(1, std::chrono::minutes(2))) Touch(control / "one-held");
      seen_held = true;
    }
    if (holding && !released && fs::exists(control / "release")) {
      cluster.state().set_hold_queries(false);
      Touch(control / "released");
      released = true;
    }
    if (!hung && fs::exists(control / "hang")) {
      for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Hang();
      for (std::size_t i = 0; i < cluster.data_count(); ++i) cluster.data(i).set_delay(std::chrono::hours(1));
      Touch(control / "hung");
      hung = true;
    }
    if (hung && !resumed && fs::exists(control / "resume")) {
      for (std::size_t i = 0; i < cluster.data_count(); ++i) cluster.data(i).set_delay(std::chrono::milliseconds(0));
      for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Resume();
      Touch(control / "resumed");
      resumed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // between looks at the folder
  }
  EXPECT_EQ(walk.Wait(), 0) << walk.Out() << walk.Err() << "\nconsole log:\n" << console.Log();
  std::printf("%s", walk.Out().c_str());  // the walk's list of lesser accessibility findings
  EXPECT_TRUE(console.Running());
}

// A cluster whose nodes check the console's requests with another shared
// secret: the screens say the secrets differ (browser/secret.mjs).
TEST(Browser, AClusterWithAnotherSecretIsSaidSo) {
  for (const fs::path& p : {kNode, kChromium, kPlaywright}) {
    ASSERT_TRUE(fs::exists(p)) << p << " is missing: run scripts/install-deps.sh";
  }
  simcluster::ClusterOptions o;
  o.secret = "the cluster's own secret";
  o.meta_nodes = 1;
  auto started = simcluster::Cluster::Start(o);
  ASSERT_TRUE(started) << started.error().Text();
  simcluster::Cluster& cluster = **started;
  Console console(WithCluster(cluster));  // signs with kSecret
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, cluster));

  const fs::path shots = fs::path(KQ_BINARY_ROOT) / "tools" / "e2e" / "screenshots-secret";
  std::error_code ignored;
  fs::remove_all(shots, ignored);
  Process walk(kNode, {kSecretWalk.string()}, console.dir(),
               {{"KQ_CONSOLE_URL", console.url()},
                {"KQ_CLUSTER_ID", Id(cluster)},
                {"KQ_SCREENSHOTS", shots.string()},
                {"KQ_CHROMIUM", kChromium.string()},
                {"HOME", console.dir().string()}},
               console.dir(), "secret-walk");
  ASSERT_TRUE(walk.started());
  EXPECT_EQ(walk.Wait(), 0) << walk.Out() << walk.Err() << "\nconsole log:\n" << console.Log();
  EXPECT_TRUE(console.Running());
}

// What an address names is not there (a cluster ID, a database, a used
// invitation link), a registered cluster is not connected, or a click would
// take the administrator's own permissions: the screens say so and ask first
// (browser/screens.mjs).
TEST(Browser, MissingThingsAreSaidSoAndOwnLossesAskFirst) {
  for (const fs::path& p : {kNode, kChromium, kPlaywright, kAxe}) {
    ASSERT_TRUE(fs::exists(p)) << p << " is missing: run scripts/install-deps.sh";
  }
  auto first = StartCluster(1);
  auto removed = StartCluster(1);
  auto gone = StartCluster(1);
  ASSERT_TRUE(first && removed && gone);
  Console::Options o;
  o.extra_toml = "[clusters]\nregistration-timeout = \"2s\"\n";  // how long start-up waits on a gone cluster
  Console console(o);
  ASSERT_TRUE(console.Start());
  for (auto* c : {first.get(), removed.get(), gone.get()}) {
    base::Error err = c->Register(console.url(), base::testing::kTestWaitLimit);
    ASSERT_FALSE(err) << err.Text();
  }
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *first));

  // An invitation taken up: its link is used.
  Reply invited = b.PostJSON("/api/int/v1/users", nlohmann::json{{"first_name", "Linus"},
                                                                 {"last_name", "Pauling"},
                                                                 {"email", "linus@example.com"}}
                                                      .dump());
  ASSERT_EQ(invited.status, 201) << invited.body;
  const std::string nonce = nlohmann::json::parse(invited.body).value("invite_nonce", "");
  Browser linus(console.url());
  Reply taken = linus.PostForm("/users/activate", "invite_nonce=" + nonce +
                                                      "&password=linus+pass+1&password_confirmation=linus+pass+1");
  ASSERT_EQ(taken.status, 302) << taken.body;

  Reply away = b.Do("POST", "/clusters/" + Id(*removed), "_method=DELETE", "application/x-www-form-urlencoded",
                    {"Origin: " + b.base()});
  ASSERT_EQ(away.status, 301) << away.body;
  // After a restart the gone cluster stays registered but not connected.
  gone->Stop();
  console.Stop();
  ASSERT_TRUE(console.Start());
  Browser after(console.url());
  ASSERT_EQ(after.PostForm("/auth", kSignIn).status, 302);
  Reply nodes;
  ASSERT_TRUE(Eventually([&] {
    nodes = after.Get("/api/int/v1/clusters/" + Id(*first) + "/nodes", "application/json");
    return nodes.status == 200;
  })) << nodes.status << " " << nodes.body << console.Log();

  const fs::path shots = fs::path(KQ_BINARY_ROOT) / "tools" / "e2e" / "screenshots-screens";
  std::error_code ignored;
  fs::remove_all(shots, ignored);
  Process walk(kNode, {kScreensWalk.string()}, console.dir(),
               {{"KQ_CONSOLE_URL", console.url()},
                {"KQ_CLUSTER_ID", Id(*first)},
                {"KQ_REMOVED_CLUSTER_ID", Id(*removed)},
                {"KQ_GONE_CLUSTER_ID", Id(*gone)},
                {"KQ_USED_LINK", "/users/activate/" + nonce},
                {"KQ_SCREENSHOTS", shots.string()},
                {"KQ_CHROMIUM", kChromium.string()},
                {"HOME", console.dir().string()}},
               console.dir(), "screens-walk");
  ASSERT_TRUE(walk.started());
  EXPECT_EQ(walk.Wait(), 0) << walk.Out() << walk.Err() << "\nconsole log:\n" << console.Log();
  EXPECT_TRUE(console.Running());
}

// A first day without bare pages or dead ends (browser/firstday.mjs): a
// screen loaded afresh while its cluster does not answer, a tab whose
// session ended in another, a form sent again, two clusters' screens while
// one of them rebalances. The walk asks for "hang" and "resume" as the
// first walk does.
TEST(Browser, AFirstDayHasNoBarePagesOrDeadEnds) {
  for (const fs::path& p : {kNode, kChromium, kPlaywright, kAxe}) {
    ASSERT_TRUE(fs::exists(p)) << p << " is missing: run scripts/install-deps.sh";
  }
  auto cluster = StartCluster(1);
  // A second cluster, registered later, where the administrator acts as a
  // cluster user who may rebalance; the first copy a rebalance starts there
  // stays under way, so the others wait in the queue.
  auto second = StartCluster(1);
  ASSERT_TRUE(cluster && second);
  second->state().set_copy_rounds(1 << 30);
  ASSERT_TRUE(second->state().Change([](simcluster::Data& d) {
    dravenite::meta::ScopedPermissions may;
    may.Add("", {dravenite::meta::Permission::Rebalance});
    return d.CreateUser("mover", "not a login", may);
  }));
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *cluster));
  base::Error registered = second->Register(console.url(), base::testing::kTestWaitLimit);
  ASSERT_FALSE(registered) << registered.Text();
  Reply nodes;
  ASSERT_TRUE(Eventually([&] {
    nodes = b.Get("/api/int/v1/clusters/" + Id(*second) + "/nodes", "application/json");
    return nodes.status == 200;
  })) << nodes.status << " " << nodes.body << console.Log();
  const auto me = nlohmann::json::parse(b.Get("/api/int/v1/me", "application/json").body, nullptr, false);
  ASSERT_TRUE(me.is_object() && me.contains("id")) << me.dump();
  Reply linked = b.PostJSON("/api/int/v1/clusters/" + Id(*second) + "/user_links",
                            nlohmann::json{{"user_id", me["id"]}, {"cluster_id", Id(*second)}, {"cluster_user", "mover"}}
                                .dump());
  ASSERT_EQ(linked.status, 201) << linked.body;

  const fs::path shots = fs::path(KQ_BINARY_ROOT) / "tools" / "e2e" / "screenshots-firstday";
  const fs::path control = console.dir() / "control";
  std::error_code ignored;
  fs::remove_all(shots, ignored);
  fs::create_directories(control);
  Process walk(kNode, {kFirstDayWalk.string()}, console.dir(),
               {{"KQ_CONSOLE_URL", console.url()},
                {"KQ_CLUSTER_ID", Id(*cluster)},
                {"KQ_SECOND_CLUSTER_ID", Id(*second)},
                {"KQ_CONTROL", control.string()},
                {"KQ_SCREENSHOTS", shots.string()},
                {"KQ_CHROMIUM", kChromium.string()},
                {"HOME", console.dir().string()}},
               console.dir(), "firstday-walk");
  ASSERT_TRUE(walk.started());
  bool hung = false, resumed = false;
  while (!walk.Exited()) {
    if (!hung && fs::exists(control / "hang")) {
      for (std::size_t i = 0; i < cluster->meta_count(); ++i) cluster->meta(i).Hang();
      Touch(control / "hung");
      hung = true;
    }
    if (hung && !resumed && fs::exists(control / "resume")) {
      for (std::size_t i = 0; i < cluster->meta_count(); ++i) cluster->meta(i).Resume();
      Touch(control / "resumed");
      resumed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // between looks at the folder
  }
  EXPECT_EQ(walk.Wait(), 0) << walk.Out() << walk.Err() << "\nconsole log:\n" << console.Log();
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
