// Small answers through the built console and the simulated cluster: a
// request too large for its route is refused in JSON when it came as JSON,
// the meta proxy passes on the meta node's fields without adding any, a call
// to a cluster that runs out of time says the cluster may still carry it
// out, and the job list shows a signed-in user the data-node addresses of
// the clusters he is linked to only.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "web/testing.h"

namespace e2e {
namespace {

using nlohmann::json;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Whether the answer carries a header field `name` (given in lower case),
// empty or not.
bool HasField(const Reply& r, const std::string& name) {
  return Lower("\n" + r.headers).find("\n" + name + ":") != std::string::npos;
}

TEST(SmallAnswers, ARequestTooLargeForItsRouteIsRefusedInItsForm) {
  Console console(Console::Options{});
  ASSERT_TRUE(console.Start());
  // Stated longer than the JSON routes' limit (1 MiB); the body never comes.
  auto refused = [&](const std::string& type) {
    return web::testing::Parse(web::testing::Exchange(
        console.port(), "POST /api/int/v1/explorers HTTP/1.1\r\nHost: a\r\nContent-Type: " + type +
                            "\r\nContent-Length: 2097152\r\n\r\n"));
  };
  auto as_json = refused("application/json");
  EXPECT_EQ(as_json.status, 413) << as_json.raw;
  EXPECT_EQ(as_json.header.Get("Content-Type"), "application/json; charset=utf-8") << as_json.raw;
  const json body = json::parse(as_json.body, nullptr, false);
  EXPECT_EQ(body, (json{{"error", "Request Entity Too Large"}})) << as_json.raw;

  // Any other type is answered in plain text, as before.
  auto other = refused("application/json; charset=utf-8");
  EXPECT_EQ(other.status, 413) << other.raw;
  EXPECT_EQ(other.header.Get("Content-Type"), "text/plain; charset=utf-8") << other.raw;
  EXPECT_TRUE(console.Running());
}

TEST(SmallAnswers, TheMetaProxyAddsNoContentTypeTheNodeDidNotSend) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const std::string meta = "/api/int/v1/clusters/" + Id(*s.cluster) + "/meta/";
  // The meta node answers a new role with 200 and no fields of its own.
  Reply made = s.b->PostJSON(meta + "role", json{{"action", "create"}, {"role", {{"name", "readers"}}}}.dump());
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(HasField(made, "content-type")) << made.headers;
  // What it sends is passed on.
  Reply shown = s.b->Get(meta + "show-cluster");
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.content_type, "application/json") << shown.headers;
}

// A change sent to a cluster that does not answer in time is answered 504,
// saying the cluster may still carry it out, and it does once it answers.
TEST(SmallAnswers, AClusterCallThatRunsOutOfTimeMayStillBeCarriedOut) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  simcluster::Cluster& cluster = *s.cluster;
  const std::string id = Id(cluster);
  for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Hang();

  // Through the meta proxy (the meta node's reply is awaited 10 s).
  Reply user = s.b->PostJSON("/api/int/v1/clusters/" + id + "/meta/user",
                             json{{"action", "create"}, {"user", {{"name", "late"}, {"password", "late pass 1"}}}}.dump());
  EXPECT_EQ(user.status, 504) << user.body;
  const json said = json::parse(user.body, nullptr, false);
  ASSERT_TRUE(said.is_object()) << user.body;
  EXPECT_NE(said.value("error", "").find("may still carry out"), std::string::npos) << user.body;

  // Through the role client of a page's form (5 s), answered as a page.
  Reply role = s.b->PostForm("/clusters/" + id + "/roles/create", "roleName=writers");
  EXPECT_EQ(role.status, 504) << role.body;
  EXPECT_NE(role.body.find("may still carry out"), std::string::npos) << role.body;

  for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Resume();
  EXPECT_TRUE(cluster.state().WaitFor([](const simcluster::Data& d) { return d.User("late") != nullptr; },
                                      base::testing::kTestWaitLimit));
  EXPECT_TRUE(s.console->Running());
}

TEST(SmallAnswers, TheJobListShowsAddressesOfLinkedClustersOnly) {
  SignedIn s;
  ASSERT_TRUE(s.cluster);
  // The first copy stays under way: the others stay listed.
  s.cluster->state().set_copy_rounds(1 << 30);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const std::string id = Id(*s.cluster);
  Reply bob_made = s.b->PostJSON("/api/int/v1/users", json{{"first_name", "Bob"}, {"last_name", "B"},
                                                           {"email", "bob@example.com"},
                                                           {"password", "bobs-pass-1"}}.dump());
  ASSERT_EQ(bob_made.status, 201) << bob_made.body;
  const std::int64_t bob_id = json::parse(bob_made.body).value("id", std::int64_t{0});
  Browser bob(s.console->url());
  ASSERT_EQ(bob.PostForm("/auth", "email=bob%40example.com&password=bobs-pass-1").status, 302);

  Reply rebalance = s.b->Do("POST", "/clusters/" + id + "/rebalance");
  ASSERT_EQ(rebalance.status, 200) << rebalance.body;
  json listed;
  ASSERT_TRUE(Eventually([&] {
    listed = json::parse(s.b->Get("/api/v1/jobs").body, nullptr, false);
    return listed.is_array() && !listed.empty();
  })) << s.console->Log();
  // Whether every entry of the list `who` sees names the data nodes.
  auto addresses = [](Browser& who) {
    Reply r = who.Get("/api/v1/jobs");
    EXPECT_EQ(r.status, 200) << r.body;
    const json list = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(list.is_array() && !list.empty()) << r.body;
    int with = 0, without = 0;
    for (const auto& job : list) (job.contains("source") && job.contains("dest") ? with : without)++;
    EXPECT_TRUE(with == 0 || without == 0) << r.body;
    return with > 0;
  };
  EXPECT_TRUE(addresses(*s.b)) << "the administrator sees every job's nodes";
  Browser anonymous(s.console->url());
  EXPECT_FALSE(addresses(anonymous));
  EXPECT_FALSE(addresses(bob)) << "Bob is not linked to the cluster";

  Reply link = s.b->PostJSON("/api/int/v1/clusters/" + id + "/user_links",
                             json{{"user_id", bob_id}, {"cluster_id", id}, {"cluster_user", "root"}}.dump());
  ASSERT_EQ(link.status, 201) << link.body;
  EXPECT_TRUE(addresses(bob)) << "Bob is linked to the cluster";
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
