// Every route that has a cluster create a name, through the real router: a
// blank name is refused with 400 naming the field, in the words of the
// console's rule of names, and nothing reaches the cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/cluster_test_util.h"
#include "config/load/load.h"
#include "metamaster/client.h"
#include "metamaster/fake_meta_test_util.h"
#include "web/url.h"

namespace actions {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using metamaster::fakemeta::FakeMeta;
using metamaster::fakemeta::Seen;

// Empty, ASCII blanks, and Unicode spaces (a no-break space, an ideographic
// space, a byte order mark).
const std::vector<std::string> kBlankNames = {"", " ", "  ", "\t", "\r\n", "\xc2\xa0", "\xe3\x80\x80 ", "\xef\xbb\xbf"};

// Cluster 1 (database a) whose meta node takes every change and whose meta
// client records the databases it is asked to create. Nobody has signed up
// yet; SignInAdmin makes the administrator, linked to the cluster user
// "root".
class ClusterNames : public testing::ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    saved_secret = config::Config.KestroConfig.SharedSecret;
    config::Config.KestroConfig.SharedSecret = "cluster names test secret";
    meta.Answer([](web::Request& r, web::ResponseWriter& w) {
      if (r.method == "GET" && r.path == "/role") {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(R"({"roles":[]})");
        return;
      }
      w.WriteHeader(200);
    });
    auto bundle = metamaster::NewDefaultClient({meta.addr()}, false);
    ASSERT_TRUE(bundle) << bundle.error().Text();
    databases = AddCluster(1, {"a"}, *bundle);
    Serve();
  }
  void TearDown() override {
    config::Config.KestroConfig.SharedSecret = saved_secret;
    ClusterPages::TearDown();
  }

  void SignInAdmin() {
    auto admin = AddUser("admin@example.com", "s3cret-pass", true);
    LinkUser(admin, "1", "root");
    SignIn("admin@example.com", "s3cret-pass");
  }

  // What the cluster was sent: the meta node's changes and the databases
  // the meta client was asked to create.
  std::size_t Sent() {
    std::size_t n = databases->created.size();
    for (const Seen& s : meta.seen()) n += s.method == "POST" ? 1 : 0;
    return n;
  }

  FakeMeta meta;
  std::shared_ptr<testing::FakeMetaClient> databases;
  std::string saved_secret;
};

TEST_F(ClusterNames, BlankNamesAreRefusedOnEveryCreateRouteAndNothingIsSent) {
  // The set-up's cluster user, while nobody has signed up.
  for (const std::string& blank : kBlankNames) {
    SCOPED_TRACE("username " + Json(blank).dump());
    auto r = JSON("POST", "/api/v1/setup/cluster_user",
                  Json{{"cluster_id", "1"}, {"username", blank}, {"password", "cluster-secret"}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"errors":{"username":["Username can not be blank."]}})");
  }
  EXPECT_EQ(Sent(), 0u);

  SignInAdmin();
  const std::string db_form = "&duration=72h&replication-factor=1";
  for (const std::string& blank : kBlankNames) {
    SCOPED_TRACE("name " + Json(blank).dump());
    const std::string escaped = web::PercentEscape(blank);
    struct Case {
      std::string route, body;
      bool json;  // a JSON body, else a form
      std::string answer;
    } cases[] = {
        {"/clusters/1/roles/create", "roleName=" + escaped, false,
         R"({"errors":{"role_name":["Role Name can not be blank."]}})"},
        // The meta proxy, member names in any letter case as the meta nodes
        // read them.
        {"/api/int/v1/clusters/1/meta/user", Json{{"action", "create"}, {"user", {{"name", blank}, {"password", "s3cret-pass"}}}}.dump(),
         true, R"({"errors":{"name":["Name can not be blank."]}})"},
        {"/api/int/v1/clusters/1/meta/user", Json{{"ACTION", "create"}, {"User", {{"NAME", blank}}}}.dump(), true,
         R"({"errors":{"name":["Name can not be blank."]}})"},
        {"/api/int/v1/clusters/1/meta/role", Json{{"action", "create"}, {"role", {{"name", blank}}}}.dump(), true,
         R"({"errors":{"name":["Name can not be blank."]}})"},
        {"/api/int/v1/clusters/1/meta/role", Json{{"Action", "create"}, {"ROLE", {{"Name", blank}}}}.dump(), true,
         R"({"errors":{"name":["Name can not be blank."]}})"},
        // The browser client's database form, posted as a form.
        {"/api/int/v1/databases", "cluster_id=1&name=" + escaped + "&retention-policy=rp" + db_form, false,
         R"({"errors":{"name":["Name can not be blank."]}})"},
        {"/api/int/v1/databases", "cluster_id=1&name=metrics&retention-policy=" + escaped + db_form, false,
         R"({"errors":{"retention_policy":["Retention Policy can not be blank."]}})"},
        // The cluster pages' database form: the form page with the message.
        {"/clusters/1/signup/create_database", "name=" + escaped + "&retention-policy=rp" + db_form, false,
         "Name can not be blank."},
        {"/clusters/1/signup/create_database", "name=metrics&retention-policy=" + escaped + db_form, false,
         "Retention Policy can not be blank."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.route + " " + c.body);
      auto r = c.json ? JSON("POST", c.route, c.body) : Do("POST", c.route, c.body);
      EXPECT_EQ(r.status, 400);
      if (c.answer.starts_with("{")) {
        EXPECT_EQ(r.body, c.answer);
        EXPECT_THAT(std::string(r.header.Get("Content-Type")), HasSubstr("application/json"));
      } else {
        EXPECT_THAT(r.body, HasSubstr(c.answer));
      }
    }
  }
  EXPECT_EQ(Sent(), 0u);

  // A create through the meta proxy that names no user or role names the
  // empty one, as the meta node reads it.
  for (const std::string body : {R"({"action":"create"})", R"({"action":"create","user":{"password":"s3cret-pass"}})",
                                 R"({"action":"create","user":null})", R"({"action":"create","user":{"name":null}})"}) {
    auto r = JSON("POST", "/api/int/v1/clusters/1/meta/user", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"errors":{"name":["Name can not be blank."]}})") << body;
  }
  EXPECT_EQ(Sent(), 0u);

  // The role form says why a name is too long as well, and a name with
  // blanks around it is a name: created as given.
  auto r = Do("POST", "/clusters/1/roles/create", "roleName=" + std::string(256, 'r'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"errors":{"role_name":["Role Name must be at most 255 characters long."]}})");
  EXPECT_EQ(Sent(), 0u);
  r = Do("POST", "/clusters/1/roles/create", "roleName=+Ops+");
  EXPECT_EQ(r.status, 302) << r.body;
  const auto seen = meta.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.back().body, HasSubstr(R"("role":{"name":" Ops ")"));
}

}  // namespace
}  // namespace actions
