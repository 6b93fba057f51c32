// Cluster IDs of 2^63 and more through the built console on each store
// (SQLite, PostgreSQL, MariaDB): a cluster is named by the decimal digits of
// its unsigned 64-bit ID everywhere (cluster list, cluster pages and their
// paths, set-up, node registration, links, explorers, the session's active
// cluster, removal), and each ID has that one spelling: the set-up refuses
// any other, as links and registration do.
#include <cstdint>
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

constexpr std::uint64_t kTop = UINT64_MAX;                  // 18446744073709551615
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;     // 9223372036854775808

// The cluster IDs the cluster list shows.
std::set<std::string> Listed(Browser& b) {
  std::set<std::string> out;
  Reply r = b.Get("/api/int/v1/clusters");
  EXPECT_EQ(r.status, 200) << r.body;
  for (const auto& c : Parse(r)) out.insert(c.value("cluster_id", ""));
  return out;
}

// The console on the store with the configured cluster 2^64 - 1; a second
// cluster, 2^63, registers through its meta node.
class ClusterIDs : public OnEveryStore {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartConsole(kTop));
    if (IsSkipped()) return;
    top_ = Id(*cluster_);
    ASSERT_EQ(top_, "18446744073709551615");
  }

  std::string top_;
};

TEST_P(ClusterIDs, TheSetUpTakesOnlyTheIDsOneSpelling) {
  for (const std::string& other :
       std::vector<std::string>{"0" + top_, "+" + top_, top_ + " ", "-1", "18446744073709551616"}) {
    const json body = {{"cluster_id", other}, {"username", "root"}, {"password", "root pass"}};
    Reply r;
    ASSERT_TRUE(Eventually([&] {
      r = b_->PostJSON("/api/v1/setup/cluster_user", body.dump());
      return r.status != 500 || r.body.find("Cluster Not Found") == std::string::npos;
    })) << r.body;
    EXPECT_EQ(r.status, 400) << other << ": " << r.body;
    EXPECT_TRUE(Parse(r).contains("error")) << other << ": " << r.body;
  }
  // Nobody was made: the set-up goes on with the ID as the list shows it.
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(*b_, top_));
  EXPECT_TRUE(console_->Running());
}

TEST_P(ClusterIDs, EveryRouteNamesTheClusterByItsUnsignedID) {
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(*b_, top_));
  const std::int64_t ada = Parse(b_->Get("/api/int/v1/me", "application/json")).value("id", std::int64_t{0});

  // The second cluster registers through its node; a node that names a
  // cluster it is not part of is told both IDs.
  std::unique_ptr<simcluster::Cluster> half = StartCluster(1, kHalf);
  ASSERT_TRUE(half);
  const std::string half_id = Id(*half);
  json wrong = json::parse(half->RegistrationBody(0));
  wrong["cluster_id"] = "18446744073709551614";
  Reply refused = b_->PostJSON("/api/v1/products", wrong.dump());
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("reports cluster 9223372036854775808, not 18446744073709551614"), std::string::npos)
      << refused.body;
  Reply registered = b_->PostJSON("/api/v1/products", half->RegistrationBody(0));
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(Parse(registered).value("cluster_id", ""), half_id);
  EXPECT_EQ(Listed(*b_), (std::set<std::string>{top_, half_id}));

  for (const std::string& id : std::vector<std::string>{top_, half_id}) {
    EXPECT_EQ(b_->Get("/api/int/v1/clusters/" + id, "application/json").status, 200) << id;
    Reply named = b_->Do("PUT", "/api/int/v1/clusters/" + id, json{{"display_name", "n" + id}}.dump(),
                         "application/json");
    EXPECT_EQ(named.status, 200) << id << ": " << named.body;
    EXPECT_EQ(Parse(named).value("cluster_id", ""), id) << named.body;
    EXPECT_EQ(Parse(named).value("display_name", ""), "n" + id) << named.body;
    EXPECT_EQ(b_->Get("/api/int/v1/clusters/" + id + "/nodes", "application/json").status, 200) << id;
    Reply page = b_->Get("/clusters/" + id + "/overview");
    EXPECT_EQ(page.status, 200) << id << ": " << page.body;
    EXPECT_EQ(page.body.find("/clusters/-"), std::string::npos) << page.body;
    // The session remembers the cluster by the same ID.
    EXPECT_EQ(b_->Get("/").location, b_->base() + "/clusters/" + id + "/overview");

    // A link to the cluster, made and listed under the ID.
    const std::string links = "/api/int/v1/clusters/" + id + "/user_links";
    Reply linked = b_->PostJSON(links, json{{"user_id", ada}, {"cluster_id", id}, {"cluster_user", "root"}}.dump());
    EXPECT_EQ(linked.status, 201) << id << ": " << linked.body;
    Reply listed = b_->Get(links);
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(Parse(listed).size(), 1u) << listed.body;
    EXPECT_EQ(Parse(listed)[0].value("cluster_id", ""), id) << listed.body;

    // An explorer saved for the cluster, found under the ID.
    Reply saved = b_->PostJSON("/api/int/v1/explorers", json{{"cluster_id", id}, {"name", "cpu"}, {"data", "{}"}}.dump());
    EXPECT_EQ(saved.status, 201) << saved.body;
    Reply found = b_->Get("/api/int/v1/explorers?cluster_id=" + id);
    ASSERT_EQ(found.status, 200) << found.body;
    ASSERT_EQ(Parse(found).size(), 1u) << found.body;
    EXPECT_EQ(Parse(found)[0].value("cluster_id", ""), id) << found.body;
  }
  // The 64-bit pattern's signed spelling names no cluster.
  EXPECT_EQ(b_->Get("/api/int/v1/clusters/-1/user_links").body, "[]");

  // Removal under the ID.
  Reply removed = b_->Do("POST", "/clusters/" + half_id, "_method=DELETE", "application/x-www-form-urlencoded",
                         {"Origin: " + b_->base()});
  EXPECT_EQ(removed.status, 301) << removed.body;
  EXPECT_EQ(Listed(*b_), std::set<std::string>{top_});
  EXPECT_EQ(b_->Get("/api/int/v1/clusters/" + half_id + "/user_links").body, "[]");
  EXPECT_TRUE(console_->Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, ClusterIDs, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
