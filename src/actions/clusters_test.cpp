#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/cluster_test_util.h"

namespace actions {
namespace {

using ::testing::HasSubstr;

class ClusterRoutes : public testing::ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    Serve();
  }
};

constexpr char kEntry[] = "id=\"react-root\"";

TEST_F(ClusterRoutes, SignedInUserReachesItsClusterScreens) {
  AddCluster(7, {"telegraf", "_internal"});
  AddUser("ann@example.com", "pw");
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
  AddUser("ann@example.com", "pw");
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
