#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/cluster_test_util.h"
#include "actions/ctx/error_handler.h"
#include "dravenite/meta/control/errors.h"
#include "handlebars/template.h"
#include "http/client/exchange.h"
#include "kestrodb/services/meta/errors.h"
#include "models/copy_shard_job.h"
#include "models/user_cluster_link.h"

namespace actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ClusterRoutes : public testing::ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    Serve();
  }
};

constexpr char kEntry[] = "id=\"react-root\"";

// A cluster with the control API and the user and role API of the test's
// own, the signed-in user "ann" linked to the cluster user "ann-c".
class ClusterActions : public ClusterRoutes {
 protected:
  void SetUp() override {
    ClusterRoutes::SetUp();
    bundle = std::make_shared<metamaster::Client>();
    auth = std::make_shared<testing::FakeAuthClient>();
    control = std::make_shared<testing::FakeControlClient>();
    bundle->auth = auth;
    bundle->control = control;
    meta = AddCluster(5, {"db"}, bundle);
    ann = AddUser("ann@example.com", "pw");
    root = AddUser("root@example.com", "pw", true);
    Link(ann, "5", "ann-c");
  }
  void Link(const models::User& u, const std::string& cluster, const std::string& cluster_user) {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      models::UserClusterLink l;
      l.UserID = u.ID;
      l.ClusterID = cluster;
      l.ClusterUser = cluster_user;
      return models::Create(tx, l);
    }));
  }
  // The queued jobs as (shard, source, dest), once `n` are listed.
  std::vector<std::string> QueuedJobs(std::size_t n) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = JobsService->JobList();
      if (list) {
        auto j = nlohmann::json::parse(*list);
        if (j.size() >= n) {
          for (const auto& e : j) {
            out.push_back(std::to_string(e["id"].get<std::uint64_t>()) + " " + e["source"].get<std::string>() +
                          ">" + e["dest"].get<std::string>());
          }
          return out;
        }
      }
      std::this_thread::yield();
    }
    ADD_FAILURE() << "fewer than " << n << " jobs were queued";
    return out;
  }

  std::shared_ptr<metamaster::Client> bundle;
  std::shared_ptr<testing::FakeAuthClient> auth;
  std::shared_ptr<testing::FakeControlClient> control;
  std::shared_ptr<testing::FakeMetaClient> meta;
  models::User ann, root;
};

TEST_F(ClusterActions, RebalanceNeedsThePermissionAndQueuesRestoringCopiesFirst) {
  // Node a holds everything; shard 1 lacks its second copy.
  control->AddDataNode(1, "a:8088");
  control->AddDataNode(2, "b:8088");
  control->AddDataNode(3, "c:8088");
  control->AddShard(1, 2, {1});
  control->AddShard(2, 1, {1});
  control->AddShard(3, 1, {1});
  SignIn("ann@example.com", "pw");

  auto refused = Do("POST", "/clusters/5/rebalance");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(refused.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(auth->asked, (std::vector<std::string>{"ann-c/Rebalance/\"\""}));
  EXPECT_EQ(JobsService->JobList().value(), "[]\n");
  EXPECT_EQ(JSON("POST", "/clusters/5/rebalance").body, "");  // whatever the request's type

  auth->grants = {"ann-c/Rebalance/\"\""};
  auto done = Do("POST", "/clusters/5/rebalance");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "");
  EXPECT_EQ(done.header.Get("Redirect"), "tasks");
  // The answer says how many jobs were planned, so the page can say when
  // there is nothing to move.
  const std::size_t planned = std::stoul(std::string(done.header.Get("Rebalance-Jobs")));
  auto jobs = QueuedJobs(planned);
  ASSERT_GE(jobs.size(), 2u);
  EXPECT_EQ(jobs.size(), planned);
  // The restoring copy comes before every move.
  EXPECT_EQ(jobs.front(), "1 a:8088>b:8088");
  for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_NE(jobs[i], jobs.front());
  EXPECT_EQ(done.header.Get("Rebalance-Queued"), "0");

  // The meta node cannot be asked: the call's error through the error
  // handler, as on the cluster's other pages: {"error": ...} for JSON, the
  // error page for a form, which says what happened when the console has
  // words for it (the error's own text goes to the log only).
  struct Failure {
    base::Error err;
    int status;
    std::string text;
  };
  const std::vector<Failure> failures = {
      {base::Error::New("meta node unreachable"), 500, "meta node unreachable"},
      // The permission check sends nothing that may change the cluster.
      {base::Error::Wrap(http::client::kErrTimeout, "GET http://m:8091/authorized"), 504,
       std::string(ctx::kClusterReadTimedOut)},
      {base::Error::Wrap(http::client::kErrPeerExchange, "connection refused"), 500,
       std::string(ctx::kClusterExchangeFailed)},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.err.Text());
    auth->fail = f.err;
    auto broken = JSON("POST", "/clusters/5/rebalance");
    EXPECT_EQ(broken.status, f.status);
    EXPECT_EQ(broken.body, web::ErrorJSON(f.text));
    auto page = Do("POST", "/clusters/5/rebalance", "x=1");
    EXPECT_EQ(page.status, f.status);
    EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
    if (f.status != 500 || f.err.Is(http::client::kErrPeerExchange))
      EXPECT_THAT(page.body, HasSubstr("class=\"error-message\">" + handlebars::EscapeHtml(f.text) + "</p>"));
  }
}

// The control API stops answering, or refuses connections, while the plan
// is made: 504 or 500 through the error handler, in the request's form.
TEST_F(ClusterActions, RebalanceOfAClusterThatDoesNotAnswerSaysSo) {
  SignIn("ann@example.com", "pw");
  auth->grants = {"ann-c/Rebalance/\"\""};
  control->fail = dravenite::meta::control::NewTimeoutError(
      base::Error::Wrap(http::client::kErrTimeout, "GET http://m:8091/show-shards"));
  auto late = JSON("POST", "/clusters/5/rebalance");
  EXPECT_EQ(late.status, 504);
  // A rebalance reads the cluster and queues its jobs on the console:
  // nothing was sent that the cluster may still carry out.
  EXPECT_EQ(late.body, web::ErrorJSON(ctx::kClusterReadTimedOut));
  control->fail = dravenite::meta::control::NewTimeoutError(
      base::Error::Wrap(http::client::kErrPeerExchange, "GET http://m:8091/show-shards: connection refused"));
  auto refused = Do("POST", "/clusters/5/rebalance", "x=1");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(refused.body, HasSubstr(handlebars::EscapeHtml(ctx::kClusterExchangeFailed)));
  EXPECT_EQ(JobsService->JobList().value(), "[]\n");
}

// Asked again while the first rebalance's copies wait in the queue: the plan
// counts on them, so nothing more is planned, and the answer says how many
// are still queued, so that the page does not say there is nothing to move.
TEST_F(ClusterActions, RebalanceAskedAgainWhileCopiesAreQueuedSaysHowMany) {
  control->AddDataNode(1, "a:8088");
  control->AddDataNode(2, "b:8088");
  control->AddDataNode(3, "c:8088");
  for (std::uint64_t shard = 1; shard <= 6; ++shard) control->AddShard(shard, 1, {1});
  SignIn("ann@example.com", "pw");
  auth->grants = {"ann-c/Rebalance/\"\""};
  auto first = Do("POST", "/clusters/5/rebalance");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header.Get("Rebalance-Queued"), "0");
  const std::size_t planned = std::stoul(std::string(first.header.Get("Rebalance-Jobs")));
  ASSERT_GT(planned, 0u);
  const auto jobs = QueuedJobs(planned);

  auto again = Do("POST", "/clusters/5/rebalance");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header.Get("Rebalance-Jobs"), "0");
  EXPECT_EQ(again.header.Get("Rebalance-Queued"), std::to_string(planned));
  EXPECT_EQ(JobsService->Outstanding().size(), planned);
}

TEST_F(ClusterActions, RebalanceOfABalancedClusterPlansNothing) {
  control->AddDataNode(1, "a:8088");
  control->AddDataNode(2, "b:8088");
  control->AddShard(1, 1, {1});
  control->AddShard(2, 1, {2});
  SignIn("ann@example.com", "pw");
  auth->grants = {"ann-c/Rebalance/\"\""};
  auto done = Do("POST", "/clusters/5/rebalance");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header.Get("Rebalance-Jobs"), "0");
  EXPECT_EQ(done.header.Get("Rebalance-Queued"), "0");
}

TEST_F(ClusterActions, RebalanceByAUserWithoutLinkIsNotFound) {
  SignIn("root@example.com", "pw");
  auto r = JSON("POST", "/clusters/5/rebalance");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(auth->asked.empty());
  EXPECT_EQ(JobsService->JobList().value(), "[]\n");
}

// Each cluster's job list holds that cluster's copies only, told by the
// cluster's ID (the same shard ID, and even the same node addresses, exist
// on both clusters), and goes to whoever may see that cluster's screens.
// The public job list still holds every cluster's jobs.
TEST_F(ClusterActions, EachClusterListsOnlyItsOwnJobs) {
  meta->id = 5;
  auto other = std::make_shared<metamaster::Client>();
  other->control = std::make_shared<testing::FakeControlClient>();
  AddCluster(7, {"db"}, other)->id = 7;
  AddUser("carl@example.com", "pw");
  auto job = [](std::shared_ptr<metamaster::Client> cluster, std::string source, std::string dest) {
    models::CopyShardTask t;
    t.Source = std::move(source);
    t.Dest = std::move(dest);
    t.ShardID = 1;
    t.Client = std::move(cluster);
    return std::make_shared<models::CopyShardJob>(std::move(t));
  };
  JobsService->AddJobs({job(other, "x:8088", "y:8088"), job(bundle, "a:8088", "b:8088"), job(other, "a:8088", "c:8088")});
  const std::string fives = R"([{"source":"a:8088","dest":"b:8088","id":1,"status":"Planned"}])" "\n";
  const std::string sevens = R"([{"source":"x:8088","dest":"y:8088","id":1,"status":"Planned"},)"
                             R"({"source":"a:8088","dest":"c:8088","id":1,"status":"Planned"}])" "\n";

  struct Case {
    std::string who;  // empty: nobody signed in
    int five, seven;  // the status of each cluster's list
  } cases[] = {
      {"", 401, 401},
      {"ann@example.com", 200, 403},   // linked to 5 only
      {"carl@example.com", 403, 403},  // linked to none
      {"root@example.com", 200, 200},  // administrator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    cookie.clear();
    if (!c.who.empty()) SignIn(c.who, "pw");
    for (const auto& [cluster, want, body] : {std::tuple{"5", c.five, fives}, std::tuple{"7", c.seven, sevens}}) {
      auto r = Do("GET", std::string("/api/int/v1/clusters/") + cluster + "/jobs");
      EXPECT_EQ(r.status, want) << cluster << ": " << r.body;
      if (want == 200) {
        EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
        EXPECT_EQ(r.body, body) << cluster;
      }
    }
  }
  auto all = Do("GET", "/api/v1/jobs");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(nlohmann::json::parse(all.body).size(), 3u) << all.body;
}

// Deleting a cluster takes every user's link to it: an administrator's act,
// connected or not; every row of it goes, and the registry lets it go.
// Users who are no administrators, linked or not, get 401 and change nothing.
TEST_F(ClusterActions, DeletingAClusterNeedsAnAdministrator) {
  AddProduct("5", "n2");
  AddProduct("5", "n3");
  AddProduct("6");  // registered, never connected
  AddCluster(7, {});  // connected, without databases
  ASSERT_EQ(Count("products"), 5);
  models::User carl = AddUser("carl@example.com", "pw");
  Link(carl, "6", "carl-c");
  Link(carl, "+5", "carl-old");  // an old spelling of cluster 5's ID, whose rows stay
  ASSERT_EQ(Count("user_cluster_links"), 3);

  // Ann is linked to 5, Carl to 6; neither is an administrator.
  for (const char* who : {"ann@example.com", "carl@example.com"}) {
    cookie.clear();
    SignIn(who, "pw");
    for (const char* id : {"5", "6", "7"}) {
      SCOPED_TRACE(std::string(who) + " " + id);
      auto refused = Do("POST", std::string("/clusters/") + id, "_method=DELETE");
      EXPECT_EQ(refused.status, 401);
      auto as_json = JSON("DELETE", std::string("/clusters/") + id);
      EXPECT_EQ(as_json.status, 401);
      EXPECT_EQ(as_json.body, R"({"error":"Unauthorized"})");
    }
  }
  EXPECT_EQ(Count("products"), 5);
  EXPECT_EQ(Count("user_cluster_links"), 3);
  EXPECT_TRUE(metamaster::M->Get(5).has_value());

  cookie.clear();
  SignIn("root@example.com", "pw");
  // A cluster the console cannot reach; its links go with it, so nobody is
  // linked to whatever registers as 6 next.
  auto unreached = Do("POST", "/clusters/6", "_method=DELETE");
  EXPECT_EQ(unreached.status, 301);
  EXPECT_EQ(Count("products"), 4);
  EXPECT_EQ(Count("user_cluster_links"), 2);

  ASSERT_EQ(Do("GET", "/clusters/5/overview").status, 200);  // the session now names cluster 5
  auto gone = Do("POST", "/clusters/5", "_method=DELETE");
  EXPECT_EQ(gone.status, 301);
  EXPECT_EQ(gone.header.Get("Location"), "/");
  // Every node's row goes, and the console lets the cluster go: its nodes
  // may register again, from new addresses too.
  EXPECT_EQ(Count("products"), 1);
  EXPECT_FALSE(metamaster::M->Get(5).has_value());
  // Ann's link goes; the link spelled "+5" belongs to no deleted row.
  EXPECT_EQ(Count("user_cluster_links"), 1);

  EXPECT_EQ(JSON("DELETE", "/clusters/8").status, 404);
  auto empty = JSON("DELETE", "/clusters/7");
  EXPECT_EQ(empty.status, 301) << empty.body;
  EXPECT_EQ(Count("products"), 0);
  EXPECT_FALSE(metamaster::M->Get(7).has_value());
}

// The page of a registered cluster the console cannot reach offers its
// removal to administrators; a linked user is told who can remove it.
TEST_F(ClusterActions, TheMissingClusterPageOffersRemovalToAdministratorsOnly) {
  AddProduct("6");
  Link(ann, "6", "ann-c");
  struct Case {
    const char* who;
    bool offered;
  } cases[] = {{"ann@example.com", false}, {"root@example.com", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    cookie.clear();
    SignIn(c.who, "pw");
    auto page = Do("GET", "/clusters/6/overview");
    EXPECT_EQ(page.status, 404);
    EXPECT_THAT(page.body, HasSubstr("<strong>6</strong>"));
    EXPECT_EQ(page.body.find("Yes, remove cluster 6") != std::string::npos, c.offered) << page.body;
    EXPECT_EQ(page.body.find("an administrator of the console can remove it") != std::string::npos, !c.offered)
        << page.body;
  }
}

TEST_F(ClusterActions, CreatingADatabase) {
  const std::string form = "name=metrics&retention-policy=week&duration=168h&replication-factor=2";
  struct Case {
    std::string who;
    std::vector<std::string> grants;
    int status;
  } cases[] = {
      {"ann@example.com", {}, 401},
      {"ann@example.com", {"ann-c/CreateDatabase/\"\""}, 302},
      {"root@example.com", {}, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    cookie.clear();
    SignIn(c.who, "pw");
    auth->grants = c.grants;
    meta->created.clear();
    auto r = Do("POST", "/clusters/5/signup/create_database", form);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 302) {
      EXPECT_EQ(r.header.Get("Location"), "/");
      ASSERT_EQ(meta->created.size(), 1u);
      EXPECT_EQ(meta->created[0].first, "metrics");
      EXPECT_EQ(meta->created[0].second.Name, "week");
      EXPECT_EQ(meta->created[0].second.ReplicaN, 2);
      EXPECT_EQ(meta->created[0].second.Duration, base::Duration(168) * 3600 * 1000 * 1000 * 1000);
    } else {
      EXPECT_TRUE(meta->created.empty());
    }
  }

  // Form errors: the form page with the messages, nothing created.
  meta->created.clear();
  auto bad = Do("POST", "/clusters/5/signup/create_database", "name=metrics&retention-policy=&duration=1x&replication-factor=two");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("Duration: is not valid"));
  EXPECT_THAT(bad.body, HasSubstr("Replication Factor: is not an integer"));
  EXPECT_THAT(bad.body, HasSubstr("Retention Policy can not be blank."));
  EXPECT_TRUE(meta->created.empty());
  for (const char* duration : {"30d", "", "forever"}) {
    auto unread = Do("POST", "/clusters/5/signup/create_database",
                     std::string("name=metrics&retention-policy=week&replication-factor=1&duration=") + duration);
    EXPECT_EQ(unread.status, 400) << duration;
    EXPECT_THAT(unread.body, HasSubstr("Duration: is not valid"));
  }
  EXPECT_TRUE(meta->created.empty());

  // The cluster's refusals: the form again with the cluster's text and a
  // 4xx; a cluster that cannot be reached stays a failure.
  namespace kmeta = kestrodb::services::meta;
  struct Refusal {
    base::Error err;
    int status;
  } refusals[] = {
      {kmeta::ErrRetentionPolicyConflict, 409},
      {kmeta::ErrRetentionPolicyDurationTooLow, 422},
      {base::Error::New("meta service unavailable"), 500},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.err.Text());
    meta->fail = r.err;
    auto refused = Do("POST", "/clusters/5/signup/create_database", form);
    EXPECT_EQ(refused.status, r.status);
    if (r.status != 500) {
      EXPECT_THAT(refused.body, HasSubstr("The cluster refused the database: " + r.err.Text()));
      EXPECT_THAT(refused.body, HasSubstr("action=\"/clusters/5/signup/create_database\""));
    }
  }
  meta->fail = {};

  // A cluster that is not registered is not replaced by the first one.
  auto elsewhere = Do("POST", "/clusters/6/signup/create_database", form);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_TRUE(meta->created.empty());
}

// The running-queries screen is served once the control API has listed the
// cluster's nodes; when it fails, the error goes to the error handler.
TEST_F(ClusterActions, QueriesScreenIsServedAfterTheControlAPIAnswers) {
  SignIn("ann@example.com", "pw");
  auto page = Do("GET", "/clusters/5/queries");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(kEntry));
  EXPECT_EQ(control->show_cluster_calls, 1);

  control->fail = base::Error::New("control API unreachable");
  auto failed = Do("GET", "/clusters/5/queries");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, Not(HasSubstr(kEntry)));
  EXPECT_EQ(control->show_cluster_calls, 2);
}

TEST_F(ClusterRoutes, SignedInUserReachesItsClusterScreens) {
  AddCluster(7, {"telegraf", "_internal"});
  LinkUser(AddUser("ann@example.com", "pw"), "7");
  SignIn("ann@example.com", "pw");

  auto home = Do("GET", "/?welcome=true");
  ASSERT_EQ(home.status, 302);
  EXPECT_EQ(home.header.Get("Location"), "/clusters/7/overview?welcome=true");

  for (const char* screen : {"/clusters/7/overview?welcome=true", "/clusters/7/accounts",
                             "/clusters/7/accounts/3", "/clusters/7/account/settings",
                             "/clusters/7/tavisketch/data_explorer", "/clusters/7/tavisketch/data_explorer/2",
                             "/clusters/7/databases/manager/telegraf",
                             "/clusters/7/databases/retentionpolicies/telegraf", "/clusters/7/roles",
                             "/clusters/7/roles/5", "/clusters/7/tasks", "/clusters/7/users", "/clusters/7/users/1",
                             "/account/settings"}) {
    SCOPED_TRACE(screen);
    auto page = Do("GET", screen);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, HasSubstr(kEntry));
  }
  // A cluster page that no route names: 404 after the middleware.
  EXPECT_EQ(Do("GET", "/clusters/7/nothing-here").status, 404);
  // A known path with another method.
  EXPECT_EQ(Do("PUT", "/clusters/7/overview").status, 405);
}

TEST_F(ClusterRoutes, AnonymousRequestsAreSentToSignIn) {
  AddCluster(7, {"db"});
  AddUser("ann@example.com", "pw");
  for (const char* target : {"/clusters/7/overview", "/clusters/7/nothing-here", "/clustersXYZ"}) {
    SCOPED_TRACE(target);
    auto page = Do("GET", target);
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header.Get("Location"), "/");
  }
  auto json = JSON("GET", "/clusters/7/overview");
  EXPECT_EQ(json.status, 403);
  EXPECT_EQ(json.body, R"({"error":"Unauthorized Access"})");
}

TEST_F(ClusterRoutes, ClusterProblemsHaveTheirAnswers) {
  AddUser("ann@example.com", "pw", true);
  SignIn("ann@example.com", "pw");

  auto none = Do("GET", "/clusters/1/overview");
  EXPECT_EQ(none.status, 412);
  EXPECT_THAT(none.body, HasSubstr("No cluster registered"));

  AddCluster(1, {});
  auto empty = Do("GET", "/clusters/1/overview");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(JSON("GET", "/clusters/1/overview").body, R"({"error":"No Databases!"})");

  // Registered in the store, not connected: the missing-cluster page.
  AddProduct("2");
  auto missing = Do("GET", "/clusters/2/overview");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("<strong>2</strong>"));
}

}  // namespace
}  // namespace actions
