#include "actions/api/int/v1/cluster_users.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "actions/api/int/v1/api_test_util.h"
#include "base/loopback.h"
#include "metamaster/call_gate.h"
#include "metamaster/client.h"
#include "metamaster/fake_meta_test_util.h"
#include "models/user_cluster_link.h"

namespace actions::api::int_::v1 {
namespace {

using testing::Json;

// The users a meta node of our own lists, answered to GET /user as a meta
// node does: the one user of exactly the name asked for, or 404 with its
// error when it has none.
const std::vector<std::string> kClusterUsers = {"ops", "a b&c/../x?y=1#z", "ops "};

void AnswerAsMetaNode(web::Request& r, web::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  auto q = r.Query();
  const std::string name = q ? std::string(q->Get("name")) : std::string();
  if (r.path != "/user" || name.empty()) {
    w.WriteHeader(400);
    return;
  }
  for (const auto& u : kClusterUsers) {
    if (u == name) {
      w.Write(Json{{"users", {{{"name", u}, {"permissions", {{"", {"ReadData"}}}}}}}}.dump());
      return;
    }
  }
  w.WriteHeader(404);
  w.Write(R"({"error":"user not found"})");
}

// Cluster 1's bundle asks the fake meta node over HTTP; an administrator and
// a user linked to the cluster are signed in.
class ClusterUsersAPI : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    meta.Answer(AnswerAsMetaNode);
    auto made = metamaster::NewDefaultClient({meta.addr()}, false);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    bundle = *made;
    metamaster::M = std::make_shared<metamaster::Service>();
    metamaster::M->Put(1, bundle);
    AddProduct("1", "meta-a");
    admin = SignIn(AddUser("root@example.com", true));
    const models::User bob = AddUser("bob@example.com");
    models::UserClusterLink link;
    link.UserID = bob.ID;
    link.ClusterID = "1";
    link.ClusterUser = "ops";
    Insert(link);
    member = SignIn(bob);
  }

  web::testing::Reply Look(const std::string& query, const std::string& cluster = "1") {
    return Do("GET", "/api/int/v1/clusters/" + cluster + "/cluster_users" + query, admin);
  }

  // The error text of a JSON answer.
  static std::string ErrorOf(const web::testing::Reply& r) {
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }

  metamaster::fakemeta::FakeMeta meta;
  std::shared_ptr<metamaster::Client> bundle;
  std::string admin, member;
};

// A name the cluster has is answered with the user; one it does not have,
// also one that differs in letter case or a trailing blank, is 404 with a
// clear error. The name reaches the meta node form-encoded in the query of
// GET /user, whatever characters it holds, and nothing else is asked.
TEST_F(ClusterUsersAPI, AnswersTheOneUserOfExactlyThatName) {
  struct Case {
    std::string name, query;
    int status;
  };
  const Case cases[] = {
      {"ops", "name=ops", 200},
      {"a b&c/../x?y=1#z", "name=a+b%26c%2F..%2Fx%3Fy%3D1%23z", 200},
      {"ops ", "name=ops+", 200},
      {"OPS", "name=OPS", 404},
      {"op", "name=op", 404},
      {"nosuchuser", "name=nosuchuser", 404},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    meta.Answer(AnswerAsMetaNode);
    auto r = Look("?" + web::Values::FromMap({{"name", {tc.name}}}).Encode());
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_THAT(std::string(r.header.Get("Content-Type")), ::testing::StartsWith("application/json"));
    if (tc.status == 200) {
      EXPECT_EQ(Parse(r), (Json{{"name", tc.name}, {"permissions", {{"", {"ReadData"}}}}})) << r.body;
    } else {
      EXPECT_EQ(ErrorOf(r), fmt::format("The cluster has no user named \"{}\".", tc.name)) << r.body;
    }
    auto seen = meta.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/user");
    EXPECT_EQ(seen[0].query, tc.query);
  }
}

// Refused before the cluster is asked: a signed-out request, a user who is
// no administrator (also one linked to the cluster), no name or an empty
// one, a query that does not read, and a cluster ID that nobody registered
// (never answered with the first registered cluster's users).
TEST_F(ClusterUsersAPI, RefusedWithoutAskingTheCluster) {
  struct Case {
    const char* what;
    std::string cookie, target;
    int status;
    bool json = true;  // answered {"error": ...}
  };
  const std::string base = "/api/int/v1/clusters/";
  const Case cases[] = {
      {"signed out", "", base + "1/cluster_users?name=ops", 401},
      {"member", member, base + "1/cluster_users?name=ops", 401},
      {"no name", admin, base + "1/cluster_users", 400},
      {"empty name", admin, base + "1/cluster_users?name=", 400},
      {"bad escape", admin, base + "1/cluster_users?name=%zz", 400},
      // Refused by the server before any route, as a page.
      {"NUL byte", admin, base + "1/cluster_users?name=ops%00", 400, false},
      {"unregistered cluster", admin, base + "9/cluster_users?name=ops", 404},
      {"other spelling", admin, base + "01/cluster_users?name=ops", 404},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    meta.Answer(AnswerAsMetaNode);
    auto r = Do("GET", tc.target, tc.cookie);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.json) EXPECT_FALSE(ErrorOf(r).empty()) << r.body;
    EXPECT_TRUE(meta.seen().empty());
  }
  EXPECT_EQ(ErrorOf(Do("GET", base + "9/cluster_users?name=ops", admin)),
            "No cluster with the ID \"9\" is registered in this console.");
}

// A cluster that does not answer the question is said so, never taken for
// one that lacks the user: a node that fails or refuses (whatever its body
// reads as), a reply that does not read, a node nobody listens on, one that
// answers too late, a cluster whose calls hold every place, and one the
// console is not connected to.
TEST_F(ClusterUsersAPI, AClusterThatDoesNotAnswerIsSaidSo) {
  const std::string cannot_tell =
      "The cluster could not be reached or gave no usable answer, so the console cannot tell whether it has a user "
      "named \"ops\"; the console's log has the details.";
  struct Case {
    int node_status;
    std::string body;
  };
  for (const Case& tc : {Case{500, R"({"error":"user not found"})"}, Case{503, R"({"users":[]})"},
                         Case{401, R"({"error":"authorization failed"})"}, Case{200, "<html>not JSON</html>"},
                         Case{404, "404 page not found"}}) {
    SCOPED_TRACE(tc.node_status);
    meta.Answer(tc.node_status, tc.body);
    auto r = Look("?name=ops");
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(ErrorOf(r), cannot_tell);
  }

  // Nobody listens: a port bound but not listening refuses the connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = base::BindLoopback(fd, false);
  ASSERT_NE(port, 0);
  auto closed = metamaster::NewDefaultClient({"127.0.0.1:" + std::to_string(port)}, false);
  ASSERT_TRUE(closed.has_value());
  metamaster::M->Put(1, *closed);
  auto refused = Look("?name=ops");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(ErrorOf(refused), cannot_tell);
  ::close(fd);
  metamaster::M->Put(1, bundle);

  // Too late: the node holds its answer past the call's time limit.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  meta.Answer([hold](web::Request&, web::ResponseWriter& w) {
    std::unique_lock l(hold->mu);
    hold->cv.wait(l, [&] { return hold->released; });
    w.WriteHeader(404);
  });
  bundle->call_limits.auth = 50 * base::kMillisecond;
  auto late = Look("?name=ops");
  {
    std::lock_guard l(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_EQ(late.status, 504) << late.body;
  EXPECT_EQ(ErrorOf(late),
            "The cluster did not answer in time, so the console cannot tell whether it has a user named \"ops\".");

  // Every place among the cluster's calls is taken: refused at once.
  meta.Answer(AnswerAsMetaNode);
  bundle->gate = std::make_shared<metamaster::CallGate>(1, 0);
  auto held = bundle->gate->Enter();
  ASSERT_TRUE(held);
  auto busy = Look("?name=ops");
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_FALSE(ErrorOf(busy).empty());
  EXPECT_TRUE(meta.seen().empty());

  // Registered, but not connected.
  AddProduct("2", "meta-b");
  auto unconnected = Look("?name=ops", "2");
  EXPECT_EQ(unconnected.status, 503) << unconnected.body;
  EXPECT_EQ(ErrorOf(unconnected),
            "The console is not connected to this cluster yet, so it cannot ask the cluster whether it has a user "
            "named \"ops\".");
}

}  // namespace
}  // namespace actions::api::int_::v1
