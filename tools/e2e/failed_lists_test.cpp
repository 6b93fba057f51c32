// The built console while a claimed cluster's meta node answers its user
// and role lists with a failure: every answer that would list them says the
// cluster failed (the cluster list shows that cluster's users as null), and
// none shows the failure as a cluster without users or roles.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

// The "cluster_users" of the cluster list's entry of `id`, as JSON text.
std::string ClusterUsers(const Reply& r, const std::string& id) {
  const json list = json::parse(r.body, nullptr, false);
  if (!list.is_array()) return "not a list: " + r.body;
  for (const auto& e : list) {
    if (e.value("cluster_id", "") == id) return e.contains("cluster_users") ? e["cluster_users"].dump() : "missing";
  }
  return "no entry: " + r.body;
}

TEST(FailedLists, ANodesFailureIsNeverShownAsAnEmptyList) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Browser& b = *s.b;
  const std::string id = Id(*s.cluster);
  const std::string roles = "/api/int/v1/clusters/" + id + "/roles";
  const std::string manager = "/api/int/v1/" + id + "/databases/telegraf";

  // The node answers: its users and roles are listed.
  const Reply listed = b.Get("/api/int/v1/clusters", "application/json");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(ClusterUsers(listed, id).find("\"root\""), std::string::npos) << listed.body;
  const Reply read = b.Get(roles, "application/json");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_NE(read.body.find("Global Admin"), std::string::npos) << read.body;

  simcluster::MetaNode& node = s.cluster->meta(0);
  for (int status : {500, 503}) {
    SCOPED_TRACE(status);
    node.FailReads("/user", status);
    node.FailReads("/role", status);
    const std::string failed =
        R"({"error":"The cluster could not be reached or gave no usable answer; the console's log has the details."})";

    if (status == 500) {
      // The list whose call failed shows the users as not known; the next,
      // which does not wait on a cluster whose last call failed, those of
      // the console's copy of the cluster's meta data. On a loaded machine
      // that copy may not have root yet (set-up waits a few seconds for it,
      // then goes on): the lists after show it once it comes.
      const Reply list = b.Get("/api/int/v1/clusters", "application/json");
      EXPECT_EQ(list.status, 200) << list.body;
      EXPECT_EQ(ClusterUsers(list, id), "null") << list.body;
      Reply next;
      EXPECT_TRUE(Eventually([&] {
        next = b.Get("/api/int/v1/clusters", "application/json");
        return next.status == 200 && ClusterUsers(next, id).find(R"("name":"root")") != std::string::npos;
      })) << next.status << " " << next.body;
    }

    const Reply r = b.Get(roles, "application/json");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, failed);
    // The database manager lists the users of the database's roles.
    const Reply m = b.Get(manager, "application/json");
    EXPECT_EQ(m.status, 500) << m.body;
    EXPECT_EQ(m.body, failed);
    // A new role is not created over roles the node could not list.
    const int posts = node.hits("/role");
    const Reply made = b.PostForm("/clusters/" + id + "/roles/create", "roleName=Night+Shift");
    EXPECT_EQ(made.status, 500) << made.body;
    EXPECT_EQ(node.hits("/role"), posts + 1) << "only the list was asked for";
    node.Resume();

    // Answering again, the node's lists are shown again.
    const Reply back = b.Get(roles, "application/json");
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_NE(back.body.find("Global Admin"), std::string::npos) << back.body;
    const Reply again = b.Get(manager, "application/json");
    EXPECT_EQ(again.status, 200) << again.body;
  }
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
