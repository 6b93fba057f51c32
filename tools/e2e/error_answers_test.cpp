// End-to-end spot checks of how the built console answers and logs refused
// requests: a first-run setup body without a Content-Type, the setup once
// locked, a signup step that is not a number, a database form with errors
// (on the internal API and on the cluster page), and the error lines in the
// console's log.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

TEST(ErrorAnswers, SetupSignupAndDatabaseForms) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, *cluster));

  // The setup API reads a body without a Content-Type as JSON.
  Reply made = b.Do("POST", "/api/v1/setup/admin", AdminBody(Id(*cluster)).dump());
  ASSERT_EQ(made.status, 201) << made.body << console.Log();
  EXPECT_EQ(json::parse(made.body, nullptr, false)["email"], "ada@example.com") << made.body;
  EXPECT_FALSE(SessionCookie(made).empty());
  // Locked: 401 before the body or its type is looked at.
  const std::string locked = R"({"error":"This API has been locked down!"})";
  Reply bare = b.Do("POST", "/api/v1/setup/admin", "{not json");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.body, locked);
  EXPECT_EQ(b.Do("POST", "/api/v1/setup/admin", "x=1", "text/plain").status, 401);
  EXPECT_EQ(b.Do("POST", "/api/v1/setup/cluster_user", "x=1", "application/x-www-form-urlencoded").status, 401);

  // A signup step that is not a number: the page "400", also for a JSON
  // request, and an error line naming the step.
  for (const char* type : {"", "application/json"}) {
    SCOPED_TRACE(type);
    Reply step = b.Get("/signup/x", type);
    EXPECT_EQ(step.status, 400);
    EXPECT_NE(step.content_type.find("text/html"), std::string::npos) << step.content_type;
    EXPECT_NE(step.body.find("400"), std::string::npos);
  }
  EXPECT_TRUE(Eventually([&] { return console.Log().find("the signup step \"x\" is not a number") != std::string::npos; }))
      << console.Log();

  ASSERT_EQ(b.PostForm("/auth", kSignIn).status, 302);
  // Database forms with errors: 400 with the validation collection on the
  // internal API, 400 with the form page on the cluster page.
  const std::string bad = "name=metrics&retention-policy=week&duration=1x&replication-factor=1";
  Reply api = b.PostForm("/api/int/v1/databases", bad);
  EXPECT_EQ(api.status, 400) << api.body;
  EXPECT_EQ(json::parse(api.body, nullptr, false), json({{"errors", {{"Duration", {"is not valid"}}}}})) << api.body;
  Reply page = b.PostForm("/clusters/" + Id(*cluster) + "/signup/create_database", bad);
  EXPECT_EQ(page.status, 400) << page.body;
  EXPECT_NE(page.body.find("is not valid"), std::string::npos) << page.body;
  EXPECT_EQ(cluster->state().Snapshot().Database("metrics"), nullptr);

  // A refusal is logged at error level with the handler that refused.
  Browser anonymous(console.url());
  EXPECT_EQ(anonymous.Get("/api/int/v1/explorers").status, 401);
  const std::string line = "actions/api/int/v1.ExplorersIndex (GET /api/int/v1/explorers) answered 401: Unauthorized Access";
  EXPECT_TRUE(Eventually([&] { return console.Log().find(line) != std::string::npos; })) << console.Log();
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
