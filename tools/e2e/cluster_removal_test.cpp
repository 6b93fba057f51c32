// End-to-end checks of who may remove a cluster from the built console.
// Removing a cluster removes every console user's link to it, which only
// administrators may change: a user who is no administrator, linked to the
// cluster or not, is refused with 401 "Unauthorized" by every way of asking
// (the JSON route, the page's form with "_method") and the cluster keeps its
// rows, its links and its place in the registry; he may still rename it. An
// administrator's removal takes the rows and the links.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// The cluster users that the console users are linked as on cluster `id`,
// as the administrator reads them.
json Links(Browser& admin, const std::string& id) {
  const Reply r = admin.Get("/api/int/v1/clusters/" + id + "/user_links", "application/json");
  EXPECT_EQ(r.status, 200) << r.body;
  json users = json::array();
  for (const auto& l : Parse(r)) users.push_back(l.value("cluster_user", ""));
  return users;
}

// A console user who is no administrator, made by `admin` with the password
// "member-pass-1" and signed in through the returned browser; linked to the
// cluster user "root" of cluster `link_to` unless that is empty.
std::unique_ptr<Browser> Member(Console& console, Browser& admin, const std::string& first,
                                const std::string& link_to) {
  const std::string email = first + "@example.com";
  const Reply made = admin.PostJSON(
      "/api/int/v1/users",
      json{{"first_name", first}, {"last_name", "Lee"}, {"email", email}, {"password", "member-pass-1"}}.dump());
  EXPECT_EQ(made.status, 201) << made.body;
  if (!link_to.empty()) {
    const Reply linked = admin.PostJSON(
        "/api/int/v1/clusters/" + link_to + "/user_links",
        json{{"user_id", Parse(made).value("id", 0)}, {"cluster_id", link_to}, {"cluster_user", "root"}}.dump());
    EXPECT_EQ(linked.status, 201) << linked.body;
  }
  auto b = std::make_unique<Browser>(console.url());
  const Reply in = b->PostForm("/auth", "email=" + Escape(email) + "&password=member-pass-1");
  EXPECT_EQ(in.status, 302) << in.body;
  return b;
}

TEST(ClusterRemoval, OnlyAnAdministratorRemovesACluster) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Browser& admin = *s.b;
  const std::string id = Id(*s.cluster);
  auto bob = Member(*s.console, admin, "bob", id);    // linked to the cluster
  auto carl = Member(*s.console, admin, "carl", "");  // linked to nothing
  ASSERT_EQ(Links(admin, id), json({"root", "root"}));

  // Every way a browser or a script asks for the removal, by users who are
  // no administrators.
  struct Ask {
    const char* who;
    Browser* b;
    const char* method;
    std::string body;
    std::string type;
    std::vector<std::string> headers;
  };
  const Ask asks[] = {
      {"bob, JSON", bob.get(), "DELETE", "", "application/json", {}},
      {"bob, page form", bob.get(), "POST", "_method=DELETE", "application/x-www-form-urlencoded", {}},
      {"bob, override header", bob.get(), "POST", "", "application/json", {"X-HTTP-Method-Override: DELETE"}},
      {"carl, JSON", carl.get(), "DELETE", "", "application/json", {}},
  };
  for (const Ask& a : asks) {
    const Reply r = a.b->Do(a.method, "/clusters/" + id, a.body, a.type, a.headers);
    EXPECT_EQ(r.status, 401) << a.who << ": " << r.body;
    if (a.type == "application/json") {
      EXPECT_EQ(Parse(r), json({{"error", "Unauthorized"}})) << a.who;
    }
  }

  // Nothing changed: the cluster is listed and connected, and every link
  // stays, the administrator's own among them.
  const Reply listed = admin.Get("/api/int/v1/clusters");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(Parse(listed).size(), 1u) << listed.body;
  EXPECT_EQ(admin.Get("/api/int/v1/clusters/" + id, "application/json").status, 200);
  EXPECT_EQ(Links(admin, id), json({"root", "root"}));
  EXPECT_EQ(bob->Get("/clusters/" + id + "/overview").status, 200);

  // Renaming (the display name only) stays open to a linked member.
  const Reply renamed = bob->Do("PUT", "/api/int/v1/clusters/" + id, R"({"display_name":"bobs"})", "application/json");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Parse(renamed).value("display_name", ""), "bobs") << renamed.body;

  // Nobody signed in: sent to the sign-in page, as before.
  Browser nobody(s.console->url());
  EXPECT_EQ(nobody.Do("DELETE", "/clusters/" + id).status, 302);

  // The administrator removes it, links and all.
  const Reply removed = admin.Do("DELETE", "/clusters/" + id, "", "application/json");
  EXPECT_EQ(removed.status, 301) << removed.body;
  EXPECT_EQ(Parse(admin.Get("/api/int/v1/clusters")), json::array());
  EXPECT_EQ(Links(admin, id), json::array());
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
