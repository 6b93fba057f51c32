#include "actions/api/int/v1/user_cluster_links.h"

#include "actions/api/int/v1/api_test_util.h"
#include "models/product.h"
#include "models/user_cluster_link.h"

namespace actions::api::int_::v1 {
namespace {

using ::testing::HasSubstr;
using testing::Json;

class LinksAPI : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    admin = AddUser("admin@example.com", true);
    u4 = AddUser("four@example.com", false, "Fay", "Four");
    u9 = AddUser("nine@example.com", false, "Nia", "Nine");
    cookie = SignIn(admin);
    // The clusters the links name.
    for (const char* id : {"1", "2", "3", "5"}) {
      models::Product p{.ClusterID = id, .NodeID = "1", .Host = "http://127.0.0.1:1", .Name = "meta"};
      Insert(p);
    }
  }
  std::string Id(const models::User& u) { return std::to_string(u.ID); }

  models::User admin, u4, u9;
  std::string cookie;
};

TEST_F(LinksAPI, ClusterUserBatchLinksAndListsConsoleUsers) {
  auto r = Do("POST", "/api/int/v1/clusters/1/user_links/batch/ops", cookie,
              R"([{"user_id":)" + Id(u4) + R"(,"cluster_id":"7","cluster_user":"x"},{"user_id":)" + Id(u9) + "}]");
  ASSERT_EQ(r.status, 201) << r.body;
  Json j = Parse(r);
  ASSERT_EQ(j.size(), 2u);
  for (const auto& link : j) {
    EXPECT_EQ(link["cluster_id"], "1");
    EXPECT_EQ(link["cluster_user"], "ops");
    EXPECT_NE(link["id"], 0);
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "cluster_id", "cluster_user", "created_at", "updated_at"}));

  auto users = Parse(Do("GET", "/api/int/v1/clusters/1/user_links/batch/ops", cookie));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["name"], "Fay Four");
  EXPECT_EQ(users[1]["cluster_links"][0]["cluster_user"], "ops");
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/1/user_links/batch/nobody", cookie).body, "[]");
  EXPECT_EQ(Parse(Do("GET", "/api/int/v1/clusters/1/user_links", cookie)).size(), 2u);
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/2/user_links", cookie).body, "[]");

  // A second link of the same user and cluster changes the stored one,
  // which the answer shows.
  auto again = Do("POST", "/api/int/v1/clusters/1/user_links/batch/dev", cookie, R"([{"user_id":)" + Id(u4) + "}]");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(Parse(again)[0]["id"], j[0]["id"]);
  EXPECT_EQ(Parse(again)[0]["created_at"], j[0]["created_at"]);
  auto links = All<models::UserClusterLink>("user_id = ?", {u4.ID});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].ClusterUser, "dev");
}

// A refused batch stores none of its links, also not those before the
// entry that was refused.
TEST_F(LinksAPI, ABadBatchEntryStoresNoneOfTheBatch) {
  auto r = Do("POST", "/api/int/v1/users/" + Id(u4) + "/cluster_links/batch", cookie,
              R"([{"cluster_id":"1","cluster_user":"ops"},{"cluster_id":"2","cluster_user":""},)"
              R"({"cluster_id":"3","cluster_user":"late"}])");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Parse(r)["errors"].contains("cluster_user")) << r.body;
  EXPECT_TRUE(All<models::UserClusterLink>().empty());

  auto ok = Do("POST", "/api/int/v1/users/" + Id(u9) + "/cluster_links/batch", cookie,
               R"([{"user_id":1234,"cluster_id":"5","cluster_user":"u"}])");
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(Parse(ok)[0]["user_id"], u9.ID);
  // A path that names no user in the ID's one spelling is refused before
  // anything is written.
  for (const std::string& id : {std::string("x"), "-" + Id(u9), "%2B" + Id(u9), "0" + Id(u9)}) {
    auto refused = Do("POST", "/api/int/v1/users/" + id + "/cluster_links/batch", cookie,
                      R"([{"cluster_id":"3","cluster_user":"u"}])");
    EXPECT_EQ(refused.status, 400) << id;
    EXPECT_THAT(refused.body, HasSubstr("is not a user ID")) << id;
  }
  EXPECT_EQ(All<models::UserClusterLink>().size(), 1u);
  EXPECT_EQ(Do("POST", "/api/int/v1/users/" + Id(u9) + "/cluster_links/batch", cookie, R"({"a":1})").status, 400);
}

TEST_F(LinksAPI, SingleLinksAreCreatedChangedAndDeleted) {
  // The body names the cluster; the path's is not read.
  auto created = Do("POST", "/api/int/v1/clusters/1/user_links", cookie,
                    R"({"user_id":)" + Id(u4) + R"(,"cluster_id":"2","cluster_user":"ops"})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json link = Parse(created);
  EXPECT_EQ(link["cluster_id"], "2");
  const std::string id = std::to_string(link["id"].get<std::int64_t>());

  auto changed = Do("POST", "/api/int/v1/clusters/2/user_links", cookie,
                    R"({"user_id":)" + Id(u4) + R"(,"cluster_id":"2","cluster_user":"dev"})");
  ASSERT_EQ(changed.status, 201);
  // The link as stored: the first post's row, with the new cluster user.
  Json stored = Parse(changed);
  EXPECT_EQ(stored["id"], link["id"]);
  EXPECT_EQ(stored["created_at"], link["created_at"]);
  EXPECT_EQ(stored["cluster_user"], "dev");
  EXPECT_EQ(All<models::UserClusterLink>()[0].ClusterUser, "dev");
  EXPECT_EQ(Do("POST", "/api/int/v1/clusters/2/user_links", cookie, R"({"cluster_id":"2"})").status, 400);

  auto put = Do("PUT", "/api/int/v1/clusters/2/user_links/" + id, cookie, R"({"cluster_user":"root","id":999})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Parse(put)["id"], link["id"]);
  EXPECT_EQ(All<models::UserClusterLink>()[0].ClusterUser, "root");
  EXPECT_EQ(Do("PUT", "/api/int/v1/clusters/2/user_links/" + id, cookie, R"({"cluster_user":""})").status, 400);
  EXPECT_EQ(Do("PUT", "/api/int/v1/clusters/2/user_links/999", cookie, "{}").status, 404);

  // A change that would give the user a second link to one cluster.
  models::UserClusterLink other{.UserID = u4.ID, .ClusterID = "3", .ClusterUser = "x"};
  Insert(other);
  auto clash = Do("PUT", "/api/int/v1/clusters/2/user_links/" + id, cookie, R"({"cluster_id":"3"})");
  EXPECT_EQ(clash.status, 409) << clash.body;

  EXPECT_EQ(Do("DELETE", "/api/int/v1/clusters/2/user_links/" + id, cookie).status, 200);
  EXPECT_EQ(All<models::UserClusterLink>().size(), 1u);
  EXPECT_EQ(Do("DELETE", "/api/int/v1/clusters/2/user_links/" + id, cookie).status, 200);  // nothing left to delete
}

TEST_F(LinksAPI, DeletionsKeepTheSignedInUsersOwnLinks) {
  models::UserClusterLink mine{.UserID = admin.ID, .ClusterID = "1", .ClusterUser = "ops"};
  models::UserClusterLink theirs{.UserID = u4.ID, .ClusterID = "1", .ClusterUser = "ops"};
  models::UserClusterLink elsewhere{.UserID = u9.ID, .ClusterID = "2", .ClusterUser = "ops"};
  Insert(mine);
  Insert(theirs);
  Insert(elsewhere);
  EXPECT_EQ(Do("DELETE", "/api/int/v1/clusters/1/user_links/" + std::to_string(mine.ID), cookie).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/int/v1/clusters/1/user_links/batch/ops", cookie).status, 200);
  auto left = All<models::UserClusterLink>();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, mine.ID);
  EXPECT_EQ(left[1].ID, elsewhere.ID);
}

// A user who is not an administrator sees the console users of a cluster
// account of his own cluster as the account screen shows them: names and
// e-mail addresses, no admin flag, no other cluster; another cluster's
// accounts are closed to him.
TEST_F(LinksAPI, MembersSeeTheirClusterAccountsUsersOnly) {
  ASSERT_EQ(Do("POST", "/api/int/v1/users/" + Id(u4) + "/cluster_links/batch", cookie,
               R"([{"cluster_id":"1","cluster_user":"ops"},{"cluster_id":"2","cluster_user":"ops"}])")
                .status,
            201);
  ASSERT_EQ(Do("POST", "/api/int/v1/users/" + Id(u9) + "/cluster_links/batch", cookie,
               R"([{"cluster_id":"2","cluster_user":"ops"}])")
                .status,
            201);
  const std::string nine = SignIn(u9);
  auto users = Parse(Do("GET", "/api/int/v1/clusters/2/user_links/batch/ops", nine));
  ASSERT_EQ(users.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : users[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "first_name", "last_name", "email", "password", "confirmation",
                                            "cluster_links", "name"}));
  EXPECT_EQ(users[0]["email"], "four@example.com");
  ASSERT_EQ(users[0]["cluster_links"].size(), 1u);
  EXPECT_EQ(users[0]["cluster_links"][0]["cluster_id"], "2");
  auto other = Do("GET", "/api/int/v1/clusters/1/user_links/batch/ops", nine);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, R"({"error":"You are not linked to this cluster"})");
  EXPECT_EQ(Do("GET", "/api/int/v1/clusters/1/user_links", nine).status, 403);
  // The administrator sees every field.
  EXPECT_TRUE(Parse(Do("GET", "/api/int/v1/clusters/1/user_links/batch/ops", cookie))[0].contains("admin"));
}

// A member reads links only through a cluster he may see: for a cluster ID
// no longer registered (a deleted cluster) the request is served for the
// first registered cluster, whose links he then gets, never the deleted
// cluster's. An administrator reads any cluster ID's links.
TEST_F(LinksAPI, MembersNeverReadTheLinksOfAClusterThatIsNotRegistered) {
  ASSERT_EQ(Do("POST", "/api/int/v1/users/" + Id(u4) + "/cluster_links/batch", cookie,
               R"([{"cluster_id":"1","cluster_user":"ops"}])")
                .status,
            201);
  // A link made while the cluster 9 was registered.
  models::UserClusterLink stale{.UserID = u9.ID, .ClusterID = "9", .ClusterUser = "ops"};
  Insert(stale);
  const std::string four = SignIn(u4);
  for (const std::string path : {"/api/int/v1/clusters/9/user_links", "/api/int/v1/clusters/9/user_links/batch/ops"}) {
    SCOPED_TRACE(path);
    auto r = Do("GET", path, four);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("nine@example.com"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(R"("cluster_id":"9")"), std::string::npos) << r.body;
    ASSERT_EQ(Parse(r).size(), 1u) << r.body;
    auto admin_view = Do("GET", path, cookie);
    ASSERT_EQ(admin_view.status, 200) << admin_view.body;
    EXPECT_NE(admin_view.body.find(R"("cluster_id":"9")"), std::string::npos) << admin_view.body;
  }
  // The registered cluster's links, as before.
  auto own = Parse(Do("GET", "/api/int/v1/clusters/1/user_links", four));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["cluster_id"], "1");
}

}  // namespace
}  // namespace actions::api::int_::v1
