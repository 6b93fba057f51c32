#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "actions/app_test_util.h"
#include "actions/ctx/after_commit.h"
#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/ctx/request_log.h"
#include "actions/mw_current_user.h"
#include "actions/mw_transaction.h"
#include "metamaster/service.h"
#include "models/conflict.h"
#include "models/mapper.h"
#include "models/store_errors.h"
#include "models/store_test_util.h"
#include "reverb/request_logger.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions {
namespace {

using ctx::Handle;
using testing::Headers;

struct FakeClient : metamaster::Client {};

// The global chain over a migrated SQLite store, on loopback.
class Chain : public testing::AppOnLoopback {
 protected:
  void SetUp() override {
    testing::AppOnLoopback::SetUp();

    r.Use(ctx::Console({ctx::RequestLogger, ctx::ErrorHandler, MW_Transaction(store.shared()), MW_CurrentUser,
                        ctx::ClearContext}));
    r.GET("/me", Handle([](ctx::Context& c) {
      auto* u = c.CurrentUser();
      return c.String(200, u ? u->Email : "anonymous");
    }));
    r.POST("/login/:id", Handle([](ctx::Context& c) {
      models::User u;
      u.ID = std::stoll(c.Param("id"));
      return c.LoginAndRedirect(u);
    }));
    r.POST("/add-then-fail", Handle([](ctx::Context& c) {
      models::Product p;
      p.ClusterID = "999";
      p.NodeID = "n";
      p.Name = "x";
      if (base::Error err = models::Create(*c.TX(), p)) return err;
      return base::Error::New("handler failed");
    }));
    // Stores a product, hands work to AfterCommit, then answers the path's
    // status; "?keep=1" marks the request to commit also a refusal.
    r.POST("/add-then-answer/:status", Handle([this](ctx::Context& c) {
      models::Product p;
      p.ClusterID = "998";
      p.NodeID = "n" + std::to_string(++nodes);  // the store keeps one row per node
      p.Name = "x";
      if (base::Error err = models::Create(*c.TX(), p)) return err;
      ctx::AfterCommit(c, [this] { ++after_commit; });
      if (c.Param("keep") == "1") ctx::KeepOnRefusal(c);
      return c.String(std::stoi(c.Param("status")), "answered");
    }));
    // Stores a product, notes its run in a header, the session, the data and
    // the work after commit, and fails with a store conflict for the first
    // `times` runs; "?outside=1" first marks the request as having acted
    // outside the store, "?suspend=1" suspends its transaction first.
    r.POST("/conflict/:times", Handle([this](ctx::Context& c) {
      const int run = ++runs;
      models::Product p;
      p.ClusterID = "997";
      p.NodeID = "n" + std::to_string(++nodes);
      p.Name = "x";
      if (base::Error err = models::Create(*c.TX(), p)) return err;
      EXPECT_EQ(c.Data.count("run"), 0u) << "the data of an earlier run";
      EXPECT_EQ(c.Session.Get("run"), nullptr) << "the session of an earlier run";
      c.Set("run", run);
      c.Session.Set("run", std::to_string(run));
      if (base::Error err = c.Session.Save()) return err;
      c.Response().Header().Add("X-Run", std::to_string(run));
      ctx::AfterCommit(c, [this] { ++after_commit; });
      if (run <= std::stoi(c.Param("times"))) {
        if (c.Param("outside") == "1") ctx::ActedOutsideStore(c);
        if (c.Param("suspend") == "1") (void)c.ReleaseStore();
        return base::Error::WithCause("deadlock detected", models::kErrConflict);
      }
      return c.String(201, "run " + std::to_string(run));
    }));
    r.GET("/clusters/:cluster_id/current", Handle([](ctx::Context& c) {
      auto first = c.CurrentCluster();
      if (!first) return c.HandleError(first.error());
      size_t calls = c.TX()->Durations().size();
      auto again = c.CurrentCluster();  // cached: no store call
      EXPECT_EQ(c.TX()->Durations().size(), calls);
      auto client = c.MetaClient();
      if (!client) return c.HandleError(client.error());
      return c.String(200, again->ClusterID);
    }));

    Serve(r.AsHandler());
  }

  web::testing::Reply Get(const std::string& method, const std::string& target, Headers h = {}) {
    log.clear();
    return Send(method, target, h);
  }

  void AddCluster(const std::string& id) { AddProduct(id, "node-" + id, "cluster " + id); }
  std::int64_t CountProducts() { return Count("products"); }

  web::Router r;
  std::atomic<int> after_commit = 0;
  std::atomic<int> runs = 0;
  std::atomic<int> nodes = 0;  // products stored by the handlers, none of them twice
};

TEST_F(Chain, CurrentUserFromTheSession) {
  models::User u;
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
    u.FirstName = "Ada";
    u.LastName = "L";
    u.Email = "ada@example.com";
    return models::Create(tx, u);
  }));
  auto login = Get("POST", "/login/" + std::to_string(u.ID));
  ASSERT_EQ(login.status, 302);
  std::string set(login.header.Get("Set-Cookie"));
  std::string cookie = set.substr(0, set.find(';'));
  EXPECT_EQ(Get("GET", "/me", {{"Cookie", cookie}}).body, "ada@example.com");
  EXPECT_NE(log.find(" | POP: "), std::string::npos) << log;
  EXPECT_EQ(Get("GET", "/me").body, "anonymous");
  // A session naming a deleted user is anonymous.
  auto gone = Get("POST", "/login/777");
  std::string gone_set(gone.header.Get("Set-Cookie"));
  EXPECT_EQ(Get("GET", "/me", {{"Cookie", gone_set.substr(0, gone_set.find(';'))}}).body, "anonymous");
  // A correctly signed session that names the user but carries no password
  // fingerprint (or another one) is anonymous too.
  // The same with the right fingerprint but no session ID (a session that
  // could not be signed out).
  for (const reverb::sess::Values& values :
       {reverb::sess::Values{{"user_id", u.ID}},
        reverb::sess::Values{{"user_id", u.ID}, {"auth_fingerprint", std::string("AAAAAAAAAAAAAAAAAAAAAA")}},
        reverb::sess::Values{{"user_id", u.ID}, {"auth_fingerprint", ctx::PasswordFingerprint(u)}}}) {
    auto bare = reverb::sess::Store().Encode(reverb::sess::SessionName, values, std::time(nullptr));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(Get("GET", "/me", {{"Cookie", std::string(reverb::sess::SessionName) + "=" + *bare}}).body,
              "anonymous");
  }
  // A store that fails while the user is looked up is not a signed-out user.
  const auto find = MW_FindCurrentUser;
  MW_FindCurrentUser = [](ctx::Context&) -> base::Result<models::User> {
    return base::Fail(base::Error::WithCause("postgres: the store did not answer within 1s", models::kErrStore));
  };
  const auto failed = Get("GET", "/me", {{"Cookie", cookie}});
  MW_FindCurrentUser = find;
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.body.find("anonymous"), std::string::npos) << failed.body;
}

TEST_F(Chain, ErrorsRollTheTransactionBack) {
  int64_t before = CountProducts();
  auto reply = Get("POST", "/add-then-fail", {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"handler failed\"}");
  EXPECT_EQ(CountProducts(), before);
}

// A refusal leaves the store as it was, like an error, unless the request
// asked to keep what it wrote; work for after the commit runs only when the
// transaction was committed.
TEST_F(Chain, RefusalsRollTheTransactionBackAndDropTheWorkForAfterIt) {
  struct Case {
    std::string target;
    int status;
    bool kept;
  } cases[] = {
      {"/add-then-answer/201", 201, true},   {"/add-then-answer/302", 302, true},
      {"/add-then-answer/400", 400, false},  {"/add-then-answer/404", 404, false},
      {"/add-then-answer/422", 422, false},  {"/add-then-answer/500", 500, false},
      {"/add-then-answer/429?keep=1", 429, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::int64_t before = CountProducts();
    const int ran = after_commit;
    auto reply = Get("POST", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "answered");
    EXPECT_EQ(CountProducts(), before + (c.kept ? 1 : 0));
    EXPECT_EQ(after_commit, ran + (c.kept ? 1 : 0));
  }
}

// A request whose transaction the store ended in a conflict runs again from
// its start, as often as the setting allows, and is answered as its last
// run is: nothing of the failed runs stays (rows, headers, session values,
// data, work for after the commit); once the runs are spent, it is
// answered 503 with Retry-After. One that acted outside the store, or
// suspended its transaction, is answered so at the first conflict.
TEST_F(Chain, ConflictsRunTheRequestAgain) {
  const models::ConflictRetry saved = models::CurrentConflictRetry();
  models::SetConflictRetry({3, 0});
  struct Case {
    std::string target;
    int status;
    int runs;
    std::int64_t kept;  // products stored
  } cases[] = {
      {"/conflict/0", 201, 1, 1},
      {"/conflict/2", 201, 3, 1},
      {"/conflict/3", 201, 4, 1},
      {"/conflict/4", 503, 4, 0},
      {"/conflict/1?outside=1", 503, 1, 0},
      {"/conflict/1?suspend=1", 503, 1, 1},  // what came before the suspension stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    runs = 0;
    const std::int64_t before = CountProducts();
    const int ran = after_commit;
    auto reply = Get("POST", c.target, {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(CountProducts(), before + c.kept);
    if (c.status == 201) {
      EXPECT_EQ(reply.body, "run " + std::to_string(c.runs));
      const std::string last = std::to_string(c.runs);
      EXPECT_EQ(reply.header.Values("X-Run"), std::vector<std::string_view>{last});
      EXPECT_EQ(after_commit, ran + 1);
    } else {
      EXPECT_EQ(reply.body, R"({"error":")" + std::string(ctx::kStoreConflict) + R"("})");
      EXPECT_EQ(reply.header.Get("Retry-After"), "1");
      EXPECT_FALSE(reply.header.Has("X-Run"));
      EXPECT_FALSE(reply.header.Has("Set-Cookie"));
      EXPECT_EQ(after_commit, ran);
    }
    if (c.runs > 1 && c.status == 201) EXPECT_NE(log.find("running the request again (1 of 3)"), std::string::npos) << log;
  }
  models::SetConflictRetry({0, 0});
  runs = 0;
  EXPECT_EQ(Get("POST", "/conflict/1", {{"Content-Type", "application/json"}}).status, 503);
  EXPECT_EQ(runs, 1) << "conflict-retries 0 runs no request again";
  // A form's request gets the page that says so.
  runs = 0;
  auto page = Get("POST", "/conflict/1", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.header.Get("Retry-After"), "1");
  EXPECT_NE(page.body.find("503"), std::string::npos) << page.body;
  models::SetConflictRetry(saved);
}

TEST_F(Chain, CurrentClusterAndClient) {
  // No cluster: "No Clusters", and the session loses "active_cluster".
  auto none = Get("GET", "/clusters/1/current", {{"Content-Type", "application/json"}});
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "{\"error\":\"No Clusters\"}");
  EXPECT_TRUE(none.header.Get("Set-Cookie").starts_with("_reverb_session="));

  AddCluster("100");
  AddCluster("200");
  metamaster::M = std::make_shared<metamaster::Service>();
  metamaster::M->Put(100, std::make_shared<FakeClient>());
  metamaster::M->Put(200, std::make_shared<FakeClient>());

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/clusters/200/current", 200, "200"},
      {"/clusters/100/current", 200, "100"},
      // unknown: the first registered cluster
      {"/clusters/555/current", 200, "100"},
      // the parameter is bound, never part of the SQL text
      {"/clusters/0'%20OR%20cluster_id='200/current", 200, "100"},
      {"/clusters/0%22%20OR%201=1;--/current", 200, "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Get("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.header.Get("Set-Cookie"), "");
  }

  // A registered cluster the registry has not connected.
  metamaster::M = std::make_shared<metamaster::Service>();
  metamaster::M->Put(100, std::make_shared<FakeClient>());
  auto missing = Get("GET", "/clusters/200/current");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("The cluster <strong>200</strong>"), std::string::npos) << missing.body;
  auto missing_json = Get("GET", "/clusters/200/current", {{"Content-Type", "application/json"}});
  EXPECT_EQ(missing_json.status, 500);
  EXPECT_EQ(missing_json.body, "{\"error\":\"Cluster Not Found\"}");
}

}  // namespace
}  // namespace actions
