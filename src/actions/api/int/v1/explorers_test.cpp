/*
 * The tests send requests to the explorer routes as two users, a plain one linked to clusters 1 to
 * 3 and an administrator, and check both the answers and the stored rows. They rest on the order
 * of the checks in the handlers: ownership first, then the cluster tag, the size, the field
 * lengths and, on creation, the number of explorers. A request that would fail several checks
 * shows only the first, so each case is built to pass the ones before its own.
 */
#include "actions/api/int/v1/explorers.h"

#include "actions/api/int/v1/api_test_util.h"
#include "config/load/load.h"
#include "models/explorer.h"
#include "models/user_cluster_link.h"

namespace actions::api::int_::v1 {
namespace {

using testing::Json;

class ExplorersAPI : public testing::ApiTest {
 protected:
  // The base fixture is set up first, since the users, sessions and links made here go through its
  // helpers.
  void SetUp() override {
    ApiTest::SetUp();
    owner = AddUser("owner@example.com");
    other = AddUser("other@example.com", true);
    owner_cookie = SignIn(owner);
    other_cookie = SignIn(other);
    // The owner sees clusters 1 to 3; the other user is an administrator.
    for (const char* cluster : {"1", "2", "3"}) Link(owner, cluster);
  }
  // Stores the row that lets a user who is no administrator tag explorers with the cluster. The
  // cluster user is filler: no test here looks at it.
  void Link(const models::User& u, const std::string& cluster) {
    models::UserClusterLink link;
    link.UserID = u.ID;
    link.ClusterID = cluster;
    link.ClusterUser = "ops";
    Insert(link);
  }
  models::User owner, other;
  std::string owner_cookie, other_cookie;
};

TEST_F(ExplorersAPI, LifeOfAnExplorer) {
  // The body claims the other user as owner. The handler overwrites the ID and owner after binding
  // the JSON, so the claim has no effect.
  auto created = Do("POST", "/api/int/v1/explorers", owner_cookie,
                    R"({"cluster_id":"1","data":"{\"panels\":[]}","user_id":)" + std::to_string(other.ID) + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  Json e = Parse(created);
  // Comparing the keys as a vector checks their order as well as their names, so moving a field in
  // the JSON output fails here.
  std::vector<std::string> keys;
  for (auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "cluster_id", "data", "name", "created_at", "updated_at"}));
  EXPECT_EQ(e["user_id"], owner.ID);  // the body's user_id is not taken
  EXPECT_EQ(e["name"], "");
  const std::string target = "/api/int/v1/explorers/" + std::to_string(e["id"].get<std::int64_t>());

  // A change is bound onto the stored explorer, so fields the body leaves out, here the data, keep
  // their values. The owner is put back afterwards, whatever the body says.
  auto renamed = Do("PUT", target, owner_cookie, R"({"name":"cpu","user_id":)" + std::to_string(other.ID) + "}");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Parse(renamed)["name"], "cpu");
  EXPECT_EQ(Parse(renamed)["data"], R"({"panels":[]})");
  EXPECT_EQ(Parse(renamed)["user_id"], owner.ID);
  EXPECT_EQ(Parse(Do("GET", target, owner_cookie))["name"], "cpu");

  EXPECT_EQ(Do("DELETE", target, owner_cookie).status, 204);
  // The lookup by ID and owner comes before the deletion, so deleting a second time is answered as
  // not found rather than as done.
  EXPECT_EQ(Do("DELETE", target, owner_cookie).status, 404);
  EXPECT_EQ(Do("GET", target, owner_cookie).status, 404);
}

// Rows are inserted straight into the store, past the handlers' checks. Two belong to the owner on
// different clusters and one to the administrator on cluster 1, so the list has to filter by both
// cluster and user.
TEST_F(ExplorersAPI, OnlyTheOwnerReachesAnExplorer) {
  models::Explorer mine{.UserID = owner.ID, .ClusterID = "1", .Data = "a"};
  models::Explorer mine2{.UserID = owner.ID, .ClusterID = "2", .Data = "b"};
  models::Explorer theirs{.UserID = other.ID, .ClusterID = "1", .Data = "c"};
  Insert(mine);
  Insert(mine2);
  Insert(theirs);

  Json list = Parse(Do("GET", "/api/int/v1/explorers?cluster_id=1", owner_cookie));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["data"], "a");
  // A list without a cluster ID is empty; it does not fall back to all explorers of the user.
  EXPECT_EQ(Do("GET", "/api/int/v1/explorers", owner_cookie).body, "[]");

  const std::string target = "/api/int/v1/explorers/" + std::to_string(mine.ID);
  // The other user is an administrator, which widens the clusters he may tag but not the explorers
  // he may reach. The answer is 404, not 403, so it does not tell that the explorer exists.
  EXPECT_EQ(Do("GET", target, other_cookie).status, 404);
  EXPECT_EQ(Do("PUT", target, other_cookie, R"({"data":"stolen"})").status, 404);
  EXPECT_EQ(Do("DELETE", target, other_cookie).status, 404);
  // Read from the store directly, to show that the refused change and deletion left the row as it
  // was.
  EXPECT_EQ(All<models::Explorer>("id = ?", {mine.ID})[0].Data, "a");
  EXPECT_EQ(Do("GET", "/api/int/v1/explorers/x", owner_cookie).status, 404);
  // The owner passes the lookup, so this 400 comes from the JSON that does not parse.
  EXPECT_EQ(Do("PUT", target, owner_cookie, "[").status, 400);
}

// An explorer is saved for a cluster its user may see: one he is linked to,
// or any for an administrator; an explorer tagged with none is his too.
TEST_F(ExplorersAPI, AnExplorerIsTaggedOnlyWithAClusterItsUserMaySee) {
  struct Case {
    std::string cookie, cluster;
    int status;
  };
  // Cluster IDs are compared as text: a link to "1" does not cover "01". The same cluster "4" is
  // refused to the owner and allowed to the administrator.
  const std::vector<Case> cases = {
      {owner_cookie, "1", 201}, {owner_cookie, "", 201},  {owner_cookie, "4", 403},
      {owner_cookie, "01", 403}, {other_cookie, "4", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    auto r = Do("POST", "/api/int/v1/explorers", c.cookie, R"({"data":"d","cluster_id":")" + c.cluster + "\"}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"An explorer can be saved only for a cluster you are linked to."})");
    }
  }
  EXPECT_EQ(All<models::Explorer>("cluster_id = ?", {"4"}).size(), 1u);  // the administrator's

  // Moving one's explorer to another cluster is tagging it too; keeping the
  // tag it has is not.
  auto mine = Parse(Do("POST", "/api/int/v1/explorers", owner_cookie, R"({"data":"d","cluster_id":"2"})"));
  const std::string target = "/api/int/v1/explorers/" + std::to_string(mine["id"].get<std::int64_t>());
  // Cluster 4 is not linked and is refused; cluster 3 is linked, so the move and the new name are
  // both taken.
  EXPECT_EQ(Do("PUT", target, owner_cookie, R"({"cluster_id":"4"})").status, 403);
  EXPECT_EQ(Do("PUT", target, owner_cookie, R"({"cluster_id":"3","name":"moved"})").status, 200);
  // With all links gone, the owner could no longer choose cluster 3. The next change still
  // succeeds because the tag is checked only when it differs from the stored one.
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return tx.Exec("delete from user_cluster_links"); }));
  EXPECT_EQ(Do("PUT", target, owner_cookie, R"({"data":"kept"})").status, 200);
  EXPECT_EQ(All<models::Explorer>("id = ?", {mine["id"].get<std::int64_t>()})[0].ClusterID, "3");
}

TEST_F(ExplorersAPI, SizeAndCountAreCapped) {
  // The configuration is shared by the whole process. The destructor puts it back even when a
  // failed ASSERT leaves the test early, so the small limits do not reach other tests.
  struct Restore {
    config::ExplorersConfig saved = config::Config.Explorers;
    ~Restore() { config::Config.Explorers = saved; }
  } restore;
  config::Config.Explorers.MaxBytes = 40;
  config::Config.Explorers.MaxPerUser = 2;
  // cluster_id "1" and the data: 1 + 39 bytes fit, 1 + 40 do not.
  const std::string fits = "\"" + std::string(39, 'x') + "\"";
  // The quotes belong to the JSON text only; the size counts the decoded characters.
  const std::string too_big = "\"" + std::string(40, 'x') + "\"";

  // The refused explorer is not stored, so it takes none of the two places counted below.
  auto big = Do("POST", "/api/int/v1/explorers", owner_cookie, R"({"cluster_id":"1","data":)" + too_big + "}");
  EXPECT_EQ(big.status, 413);
  EXPECT_THAT(big.body, ::testing::HasSubstr("The explorer is too large to save: 41 bytes, at most 40 are kept."));
  auto first = Do("POST", "/api/int/v1/explorers", owner_cookie, R"({"cluster_id":"1","data":)" + fits + "}");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string target = "/api/int/v1/explorers/" + std::to_string(Parse(first)["id"].get<std::int64_t>());
  // A change that makes it too large is refused and keeps the stored one; a
  // long name counts too.
  EXPECT_EQ(Do("PUT", target, owner_cookie, R"({"data":)" + too_big + "}").status, 413);
  // The stored explorer is exactly at the limit, 1 + 39 = 40 bytes, so a name of one character
  // makes it 41.
  EXPECT_EQ(Do("PUT", target, owner_cookie, R"({"name":"n"})").status, 413);
  EXPECT_EQ(Parse(Do("GET", target, owner_cookie))["data"], std::string(39, 'x'));

  // The count is per user over all clusters; another user has room of their own.
  EXPECT_EQ(Do("POST", "/api/int/v1/explorers", owner_cookie, R"({"cluster_id":"2","data":"b"})").status, 201);
  // Two explorers are kept and 2 < 2 is false, so the third is refused although its cluster is a
  // new one.
  auto third = Do("POST", "/api/int/v1/explorers", owner_cookie, R"({"cluster_id":"3","data":"c"})");
  EXPECT_EQ(third.status, 409);
  EXPECT_THAT(third.body, ::testing::HasSubstr("You already keep 2 saved explorers, the most allowed"));
  EXPECT_EQ(Do("POST", "/api/int/v1/explorers", other_cookie, R"({"cluster_id":"3","data":"c"})").status, 201);
  // Deleting one makes room again.
  EXPECT_EQ(Do("DELETE", target, owner_cookie).status, 204);
  EXPECT_EQ(Do("POST", "/api/int/v1/explorers", owner_cookie, R"({"cluster_id":"3","data":"c"})").status, 201);
  EXPECT_EQ(All<models::Explorer>("user_id = ?", {owner.ID}).size(), 2u);
}

// A cluster ID or name longer than its column is refused, naming the
// field, on creation and on change.
TEST_F(ExplorersAPI, TextsLongerThanTheirColumnsAreRefused) {
  // The administrator may tag any cluster. For the owner the 256-character ID would already be
  // refused with 403, before its length is validated.
  const std::string& admin = other_cookie;
  auto long_id = Do("POST", "/api/int/v1/explorers", admin, R"({"cluster_id":")" + std::string(256, '7') + "\"}");
  EXPECT_EQ(long_id.status, 400) << long_id.body;
  EXPECT_TRUE(Parse(long_id)["errors"].contains("cluster_id")) << long_id.body;
  // 255 characters is the longest name accepted; the change below tries 256 and must leave this
  // one stored.
  auto made = Do("POST", "/api/int/v1/explorers", admin, R"({"cluster_id":"1","name":")" + std::string(255, 'n') + "\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string target = "/api/int/v1/explorers/" + std::to_string(Parse(made)["id"].get<std::int64_t>());
  auto long_name = Do("PUT", target, admin, R"({"name":")" + std::string(256, 'n') + "\"}");
  EXPECT_EQ(long_name.status, 400) << long_name.body;
  EXPECT_TRUE(Parse(long_name)["errors"].contains("name")) << long_name.body;
  EXPECT_EQ(Parse(Do("GET", target, admin))["name"], std::string(255, 'n'));
}

}  // namespace
}  // namespace actions::api::int_::v1
