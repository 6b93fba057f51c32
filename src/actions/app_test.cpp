#include "actions/app.h"
#include "actions/app_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/load/load.h"
#include "models/connection.h"
#include "models/store_test_util.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions {
namespace {

class ListedJob : public jobs::Job {
 public:
  explicit ListedJob(std::string json) : json_(std::move(json)) {}
  base::Error Finish() override { return {}; }
  base::Error Initialize() override { return {}; }
  base::Result<std::string> MarshalJSON() const override {
    if (json_.empty()) return base::Fail("cannot list");
    return json_;
  }
  base::Error Start() override { return {}; }
  jobs::JobStatus Status() override { return {jobs::Running, {}}; }
  base::Error Stop() override { return {}; }
  std::string String() const override { return "listed job"; }
  std::vector<std::shared_ptr<Job>> SubJobs() const override { return {}; }

 private:
  std::string json_;
};

// The application router over a migrated SQLite store, on loopback, with a
// job queue that is never opened (its jobs stay listed).
class AppTest : public testing::AppOnLoopback {
 protected:
  web::testing::Reply Get(const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    log.clear();
    return Send("GET", target, headers);
  }
};

TEST_F(AppTest, JobListOfPendingJobs) {
  JobsService = std::make_shared<jobs::Service>();
  JobsService->AddJobs({std::make_shared<ListedJob>(R"({"id": 1, "note": "<b> & </b>"})"),
                        std::make_shared<ListedJob>(R"({"id": 2})")});
  Serve();
  // The route keeps the queue it was built with.
  auto built_with = JobsService;
  JobsService = std::make_shared<jobs::Service>();

  auto r = Get("/api/v1/jobs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[{\"id\":1,\"note\":\"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\"},{\"id\":2}]\n");
  EXPECT_THAT(log, ::testing::HasSubstr("Started GET \"/api/v1/jobs\""));
}

// The data-node addresses of the jobs go to administrators, and to other
// signed-in users for the clusters they are linked to only (a job of no
// cluster names none to them); the list itself stays open.
TEST_F(AppTest, JobListShowsDataNodeAddressesToThoseWhoMaySeeThem) {
  JobsService = std::make_shared<jobs::Service>();
  JobsService->AddJobs({std::make_shared<ListedJob>(
      R"({"source":"node1:8088","dest":"node2:8088","id":18446744073709551615,"status":"Planned"})")});
  Serve();
  auto sign_in = [&](const std::string& email, bool admin) {
    models::User u;
    u.FirstName = "Ann";
    u.LastName = "Lee";
    u.Email = email;
    u.Password = "s3cret-pass";
    u.Admin = admin;
    StoreUser(u);
    auto in = Send("POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "email=" + email + "&password=s3cret-pass");
    EXPECT_EQ(in.status, 302);
    return CookieOf(in);
  };
  const std::string bare = "[{\"id\":18446744073709551615,\"status\":\"Planned\"}]\n";
  auto anonymous = Get("/api/v1/jobs");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.body, bare);
  auto user = Get("/api/v1/jobs", {{"Cookie", sign_in("ann@example.com", false)}});
  EXPECT_EQ(user.body, bare);
  auto admin = Get("/api/v1/jobs", {{"Cookie", sign_in("boss@example.com", true)}});
  EXPECT_EQ(admin.body,
            "[{\"source\":\"node1:8088\",\"dest\":\"node2:8088\",\"id\":18446744073709551615,\"status\":\"Planned\"}]\n");
}

TEST_F(AppTest, JobListFailuresAreAnsweredAsJSONErrors) {
  JobsService = std::make_shared<jobs::Service>();
  JobsService->AddJobs({std::make_shared<ListedJob>("")});
  Serve();
  auto r = Get("/api/v1/jobs");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, ::testing::MatchesRegex("\\{\"error\":\".*cannot list\"\\}"));
}

TEST_F(AppTest, UnknownPathsAnswerTheErrorPages) {
  Serve();
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      // path, request Content-Type, status, body fragment
      {"/no/such/page", "application/json", 404, "{\"error\":\"Not Found\"}"},
      {"/api/v1/none", "", 404, "{\"error\":\"Not Found\"}"},  // JSON by default under /api/v1
      {"/api/v1/none", "text/html", 404, "<html"},
      {"/no/such/page", "", 404, "<html"},
      {"/no/such/page", "application/json; charset=utf-8", 404, "<html"},  // not exactly JSON
  };
  for (const auto& [path, ct, status, body] : cases) {
    SCOPED_TRACE(path + " " + ct);
    std::vector<std::pair<std::string, std::string>> h;
    if (!ct.empty()) h.emplace_back("Content-Type", ct);
    auto r = Get(path, h);
    EXPECT_EQ(r.status, status);
    EXPECT_THAT(r.body, ::testing::HasSubstr(body));
  }
  auto posted = web::testing::Do(server->port(), "POST", "/api/v1/jobs", {{"Content-Type", "application/json"}});
  EXPECT_EQ(posted.status, 405);
}

// Every page carries the configured url, whatever name the request reached
// the console by: the browser client builds the links it hands over (an
// invitation's) from it, as the mails do.
TEST_F(AppTest, PagesCarryTheConfiguredURL) {
  const std::string saved = config::Config.URL;
  config::Config.URL = "http://console.example:8080";
  Serve();
  config::Config.URL = saved;
  auto r = Get("/no/such/page");
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, ::testing::HasSubstr(R"(<meta name="console-url" content="http://console.example:8080">)"));
}

// Every failure the error handler answers is logged once at error level,
// refusals of the client's request included, with the route's handler, the
// request and the status answered; an answer a handler made of its own (a
// validation collection) is not a failure.
TEST_F(AppTest, FailuresAreLoggedWithTheHandlerThatFailed) {
  Serve();
  struct Case {
    std::string method, target, body, line;  // line: "" for no error line
  } cases[] = {
      {"GET", "/api/int/v1/explorers", "",
       "actions/api/int/v1.ExplorersIndex (GET /api/int/v1/explorers) answered 401: Unauthorized Access"},
      {"GET", "/no/such/page", "", "no route (GET /no/such/page) answered 404: Not Found"},
      {"POST", "/api/v1/jobs", "", "no route (POST /api/v1/jobs) answered 405: Method Not Allowed"},
      {"POST", "/api/v1/setup/admin", "{not json",
       "actions/api/v1/setup.AdminCreate (POST /api/v1/setup/admin) answered 400: "},
      {"POST", "/api/v1/setup/admin", R"({"email":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    log.clear();
    auto r = Send(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_GE(r.status, 400);
    if (c.line.empty()) {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ERROR"))) << log;
      continue;
    }
    const auto at = log.find(c.line);
    ASSERT_NE(at, std::string::npos) << log;
    // One line, at error level.
    EXPECT_EQ(log.find(c.line, at + 1), std::string::npos) << log;
    const auto newline = log.rfind('\n', at);
    const std::size_t from = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = log.substr(from, log.find('\n', at) - from);
    EXPECT_THAT(line, ::testing::HasSubstr("ERROR")) << line;
  }
}

}  // namespace
}  // namespace actions
