// User-cluster links through the built console on each store (SQLite,
// PostgreSQL, MariaDB): every route that writes a link, and the first
// administrator's links of the set-up, take only a link that names an
// existing console user by a whole-number ID and a registered cluster by
// its ID as the console lists it. Anything else is answered 400 and
// changes no link, so no link waits for whatever registers later under an
// ID, and no other user's link is replaced.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_console.h"

namespace e2e {
namespace {

using nlohmann::json;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// A store's console connected to a simulated cluster.
class LinkTargets : public OnEveryStore {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    if (IsSkipped()) return;
    id_ = Id(*cluster_);
  }

  // The stored links: "<user id> <cluster id> <cluster user>" each, read
  // for every cluster ID the test used.
  std::set<std::string> Links() {
    std::set<std::string> out;
    std::vector<std::string> clusters = BadClusters();
    clusters.push_back(id_);
    for (const std::string& cluster : clusters) {
      Reply r = b_->Get("/api/int/v1/clusters/" + Escape(cluster) + "/user_links");
      EXPECT_EQ(r.status, 200) << r.body;
      for (const auto& l : Parse(r))
        out.insert(l["user_id"].dump() + " " + l.value("cluster_id", "") + " " + l.value("cluster_user", ""));
    }
    return out;
  }

  // Cluster IDs of no registered cluster, or not as the console lists it.
  std::vector<std::string> BadClusters() const { return {"1234", "0" + id_, id_ + " ", "+" + id_}; }

  std::string id_;
};

TEST_P(LinkTargets, EveryLinkRouteTakesOnlyAnExistingUserAndARegisteredCluster) {
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(*b_, *cluster_));
  Reply invited = b_->PostJSON("/api/int/v1/users",
                               json{{"first_name", "Bea"}, {"last_name", "Ito"}, {"email", "bea@example.com"}}.dump());
  ASSERT_EQ(invited.status, 201) << invited.body;
  const std::int64_t bea = Parse(invited).value("id", std::int64_t{0});
  const std::int64_t ada = Parse(b_->Get("/api/int/v1/me", "application/json")).value("id", std::int64_t{0});
  const std::string links = "/api/int/v1/clusters/" + id_ + "/user_links";
  Reply made = b_->PostJSON(links, json{{"user_id", bea}, {"cluster_id", id_}, {"cluster_user", "reader"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::int64_t link_id = Parse(made).value("id", std::int64_t{0});
  const std::set<std::string> kept = {std::to_string(ada) + " " + id_ + " root",
                                      std::to_string(bea) + " " + id_ + " reader"};
  ASSERT_EQ(Links(), kept);

  // User IDs that are no whole number in range, or name no console user.
  const std::vector<std::string> bad_users = {std::to_string(ada) + ".5", "-1", "99999999999999999999",
                                              "18446744073709551616", "9223372036854775808", "1e300", "999"};
  const std::vector<std::string> bad_clusters = BadClusters();

  struct Case {
    std::string what, method, path, body;
  };
  std::vector<Case> cases;
  for (const std::string& u : bad_users) {
    const std::string link = R"({"user_id":)" + u + R"(,"cluster_id":")" + id_ + R"(","cluster_user":"writer"})";
    cases.push_back({"single link, user " + u, "POST", links, link});
    cases.push_back({"link change, user " + u, "PUT", links + "/" + std::to_string(link_id), link});
    cases.push_back({"cluster user's batch, user " + u, "POST", links + "/batch/writer", "[" + link + "]"});
  }
  for (const std::string& c : bad_clusters) {
    const json link = {{"user_id", bea}, {"cluster_id", c}, {"cluster_user", "writer"}};
    cases.push_back({"single link, cluster " + c, "POST", links, link.dump()});
    cases.push_back({"link change, cluster " + c, "PUT", links + "/" + std::to_string(link_id), link.dump()});
    cases.push_back({"cluster user's batch, cluster " + c, "POST",
                     "/api/int/v1/clusters/" + Escape(c) + "/user_links/batch/writer",
                     json::array({json{{"user_id", bea}}}).dump()});
    cases.push_back({"console user's batch, cluster " + c, "POST",
                     "/api/int/v1/users/" + std::to_string(bea) + "/cluster_links/batch",
                     json::array({json{{"cluster_id", c}, {"cluster_user", "writer"}}}).dump()});
  }
  for (const Case& c : cases) {
    Reply r = b_->Do(c.method, c.path, c.body, "application/json");
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_TRUE(Parse(r).contains("error") || Parse(r).contains("errors")) << c.what << ": " << r.body;
  }
  EXPECT_EQ(Links(), kept);

  // The same routes with what exists.
  const json good = {{"user_id", bea}, {"cluster_id", id_}, {"cluster_user", "writer"}};
  EXPECT_EQ(b_->Do("PUT", links + "/" + std::to_string(link_id), good.dump(), "application/json").status, 200);
  EXPECT_EQ(b_->PostJSON(links + "/batch/editor", json::array({json{{"user_id", bea}}}).dump()).status, 201);
  EXPECT_EQ(Links(), (std::set<std::string>{std::to_string(ada) + " " + id_ + " root",
                                            std::to_string(bea) + " " + id_ + " editor"}));
  EXPECT_TRUE(console_->Running());
}

// The first administrator's links name a registered cluster too: with one
// that does not, nothing is made and the set-up can be done again.
TEST_P(LinkTargets, TheFirstAdministratorsLinksNameARegisteredCluster) {
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(*b_, id_));
  for (const std::string& c : {std::string("1234"), "0" + id_}) {
    Reply refused = b_->PostJSON("/api/v1/setup/admin", AdminBody(c).dump());
    EXPECT_EQ(refused.status, 400) << c << ": " << refused.body;
    EXPECT_TRUE(Parse(refused)["errors"].contains("cluster_id")) << refused.body;
  }
  Reply made = b_->PostJSON("/api/v1/setup/admin", AdminBody(id_).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Links(), std::set<std::string>{Parse(made)["id"].dump() + " " + id_ + " root"});
  EXPECT_TRUE(console_->Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, LinkTargets, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
