#include "actions/mw_clusters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/cluster_test_util.h"
#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/ctx/request_log.h"
#include "actions/mw_auth.h"
#include "actions/mw_current_user.h"
#include "actions/mw_transaction.h"

namespace actions {
namespace {

using ::testing::HasSubstr;

TEST(DatabaseInfos, SortIgnoresCaseAndLookupDoesNot) {
  DatabaseInfos dbs;
  for (const char* n : {"beta", "Alpha", "alpha2", "_internal", "Zulu"}) {
    kestrodb::services::meta::DatabaseInfo db;
    db.Name = n;
    dbs.push_back(db);
  }
  SortDatabaseInfos(dbs);
  std::vector<std::string> names;
  for (const auto& db : dbs) names.push_back(db.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"_internal", "Alpha", "alpha2", "beta", "Zulu"}));
  EXPECT_EQ(dbLookup("alpha2", dbs)->Name, "alpha2");
  EXPECT_FALSE(dbLookup("ALPHA2", dbs));
  EXPECT_FALSE(dbLookup("", dbs));
}

using ctx::Handle;

// The value that templates see under `key`.
template <class T>
const T& TemplateValue(ctx::Context& c, const char* key) {
  return std::any_cast<const T&>(c.Data.at(key));
}

// The global chain and the cluster pages' middleware on a router of the
// test's own, with routes that show what the middleware left.
class ClusterSteps : public testing::ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    r.Use(ctx::Console({ctx::RequestLogger, ctx::ErrorHandler, MW_Transaction(models::DB), MW_CurrentUser,
                        ctx::ClearContext}));
    r.POST("/auth", Handle([](ctx::Context& c) {
      auto form = c.Request().Form();
      auto u = models::First<models::User>(*c.TX(), "email = ?", {std::string(form->Get("email"))});
      if (!u) return u.error();
      return c.LoginAndRedirect(*u);
    }));
    web::Group& g = r.NewGroup("/probe");
    UseClusterPages(g);
    // What the pages' templates see under each key.
    auto show = Handle([](ctx::Context& c) {
      std::string out;
      for (const auto& cl : TemplateValue<models::Clusters>(c, "clusters")) out += cl.ClusterID + ":" + cl.DisplayName + ",";
      out += "|";
      for (const auto& db : TemplateValue<DatabaseInfos>(c, "databases")) out += db.Name + ",";
      out += "|" + TemplateValue<kestrodb::services::meta::DatabaseInfo>(c, "current_database").Name;
      out += "|" + TemplateValue<std::string>(c, "active_database");
      out += "|" + TemplateValue<std::string>(c, "active_cluster");
      return c.String(200, out);
    });
    g.GET("/:cluster_id/db", show);
    g.GET("/:cluster_id/db/:dbname", show);
    g.POST("/:cluster_id/db", show);
    web::Group& api = r.NewGroup("/api");
    api.Use(ctx::Wrap(MW_RequireLogin));
    api.GET("/any", Handle([](ctx::Context& c) { return c.String(200, "in"); }));
    api.GET("/admin", Handle([](ctx::Context& c) { return c.String(200, "admin"); }), "", ctx::WrapAll({MW_RequireAdmin}));
    Serve(r.AsHandler());
  }
  web::Router r;
};

TEST_F(ClusterSteps, DatabasesSortedAndCurrentDatabaseRemembered) {
  LinkUser(AddUser("ann@example.com", "pw"), "7");
  SignIn("ann@example.com", "pw");
  auto meta = AddCluster(7, {"beta", "Alpha", "alpha2"});
  AddProduct("7", "n2");  // a second node of the same cluster: listed once
  AddProduct("8", "n1", "eight");

  struct Step {
    std::string target;
    std::string current;
  } steps[] = {
      {"/probe/7/db", "Alpha"},             // nothing chosen yet: the first
      {"/probe/7/db/beta", "beta"},         // the path's database
      {"/probe/7/db", "beta"},              // then the session's
      {"/probe/7/db/missing", "beta"},      // unknown in the path: the session's
      {"/probe/7/db/ALPHA2", "beta"},       // names compare exactly
      {"/probe/7/db/alpha2", "alpha2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target);
    auto reply = Do("GET", s.target);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "7:,8:eight,|Alpha,alpha2,beta,|" + s.current + "|" + s.current + "|7");
  }
  // The session's database was dropped: the first again, without an error.
  meta->dbs.erase(meta->dbs.begin() + 2);  // alpha2
  EXPECT_THAT(Do("GET", "/probe/7/db").body, HasSubstr("|Alpha|Alpha|"));
}

TEST_F(ClusterSteps, FailuresOfTheClusterSteps) {
  AddUser("ann@example.com", "pw", true);
  SignIn("ann@example.com", "pw");

  // No product row: a GET stops at the current cluster, a POST at the
  // databases; both answer the not-registered page.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto none = Do(method, "/probe/1/db");
    EXPECT_EQ(none.status, 412);
    EXPECT_THAT(none.body, HasSubstr("No cluster registered"));
    EXPECT_EQ(JSON(method, "/probe/1/db").body, R"({"error":"No Clusters"})");
  }
  EXPECT_THAT(log, HasSubstr("No Clusters"));

  // A registered cluster without databases.
  AddCluster(3, {});
  auto empty = JSON("GET", "/probe/3/db");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, R"({"error":"No Databases!"})");

  // A product row the registry has not connected: the missing-cluster page
  // for a GET, the same error from the databases step for a POST.
  AddProduct("4");
  auto missing = Do("GET", "/probe/4/db");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("<strong>4</strong>"));
  EXPECT_EQ(JSON("POST", "/probe/4/db").body, R"({"error":"Cluster Not Found"})");

  // An unknown cluster ID is served for the first registered cluster.
  EXPECT_EQ(JSON("GET", "/probe/999/db").body, R"({"error":"No Databases!"})");

  // The cluster list cannot be read.
  ASSERT_FALSE(store.db().Transaction([](models::Tx& tx) { return tx.Exec("drop table products"); }));
  auto broken = Do("GET", "/probe/3/db");
  EXPECT_EQ(broken.status, 412);
  EXPECT_THAT(broken.body, HasSubstr("No cluster registered"));
}

TEST_F(ClusterSteps, LoginChecks) {
  AddCluster(1, {"db"});
  LinkUser(AddUser("ann@example.com", "pw"), "1");
  AddUser("carl@example.com", "pw");  // not linked to cluster 1
  AddUser("root@example.com", "pw", true);

  struct Case {
    std::string who;
    std::string target;
    bool json;
    int status;
    std::string body;
  } cases[] = {
      {"", "/probe/1/db", false, 302, ""},
      {"", "/probe/1/db", true, 403, R"({"error":"Unauthorized Access"})"},
      {"", "/api/any", true, 401, R"({"error":"Unauthorized Access"})"},
      {"", "/api/admin", true, 401, R"({"error":"Unauthorized Access"})"},
      {"ann@example.com", "/probe/1/db", true, 200, "1:,|db,|db|db|1"},
      {"carl@example.com", "/probe/1/db", true, 403, R"({"error":"You are not linked to this cluster"})"},
      {"carl@example.com", "/probe/999/db", true, 403, R"({"error":"You are not linked to this cluster"})"},
      {"root@example.com", "/probe/1/db", true, 200, "1:,|db,|db|db|1"},
      {"ann@example.com", "/api/any", true, 200, "in"},
      {"ann@example.com", "/api/admin", true, 401, R"({"error":"Unauthorized"})"},
      {"root@example.com", "/api/admin", true, 200, "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.target);
    cookie.clear();
    if (!c.who.empty()) SignIn(c.who, "pw");
    auto reply = c.json ? JSON("GET", c.target) : Do("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (c.status == 302) {
      EXPECT_EQ(reply.header.Get("Location"), "/");
    }
  }
}

}  // namespace
}  // namespace actions
