// Small answers through the built console and the simulated cluster: a
// request too large for its route, and any other request the server refuses
// itself, is refused in JSON when it came as JSON, every status line carries
// its reason phrase, the meta proxy passes on the meta node's fields without
// adding any, administrators read users' invitations wherever they read
// users, a call
// to a cluster that runs out of time says the cluster may still carry it
// out, and the job list shows a signed-in user the data-node addresses of
// the clusters he is linked to only.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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

// Every refusal the server makes itself, before any handler runs, is in
// JSON for a request whose Content-Type is exactly "application/json",
// also when the header is refused before it is read whole; and its status
// line carries the status's reason phrase.
TEST(SmallAnswers, TheServersOwnRefusalsComeInTheRequestsForm) {
  Console console(Console::Options{});
  ASSERT_TRUE(console.Start());
  const std::string line = "POST /api/int/v1/explorers HTTP/1.1\r\nHost: a\r\n";
  // Fields that together pass the header's limit (1 MiB).
  std::string many;
  for (int i = 0; i < 20; ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(60000, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::string before, after;  // fields around the Content-Type
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a length that is no number", "", "Content-Length: twelve\r\n", 400, "Bad Request"},
      {"a length field after another", "Content-Length: 2\r\n", "Content-Length: 3\r\n", 400, "Bad Request"},
      {"a field line too long to store", "", "X-Long: " + std::string(70000, 'l') + "\r\n", 431,
       "Request Header Fields Too Large"},
      {"a header past its limit", "", many, 431, "Request Header Fields Too Large"},
      {"a second Host", "Host: b\r\n", "", 400, "Bad Request"},
      {"a stated body past its limit", "", "Content-Length: 2097152\r\n", 413, "Request Entity Too Large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const std::string type : {"application/json", "application/json; charset=utf-8"}) {
      const std::string raw = web::testing::Exchange(
          console.port(), line + k.before + "Content-Type: " + type + "\r\n" + k.after + "\r\n");
      auto r = web::testing::Parse(raw);
      EXPECT_EQ(r.status, k.status) << raw.substr(0, 300);
      EXPECT_EQ(raw.rfind("HTTP/1.1 " + std::to_string(k.status) + " " + k.reason + "\r\n", 0), 0u)
          << raw.substr(0, 300);
      if (type == "application/json") {
        EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8") << raw.substr(0, 300);
        EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", k.reason}})) << r.body;
      } else {
        EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << raw.substr(0, 300);
      }
    }
  }
  EXPECT_TRUE(console.Running());
}

// Failed sign-ins past the account's limit are answered 429 with the
// status's reason phrase on the status line.
TEST(SmallAnswers, ATooManyRequestsAnswerSaysSoOnItsStatusLine) {
  Console::Options o;
  o.extra_toml = "[sign-in]\nfailures-per-account = 1\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  const std::string attempt =
      "POST /auth HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 41\r\n\r\nemail=eve%40example.com&password=guess-12";
  std::string raw;
  for (int i = 0; i < 3 && web::testing::Parse(raw).status != 429; ++i)
    raw = web::testing::Exchange(console.port(), attempt);
  ASSERT_EQ(web::testing::Parse(raw).status, 429) << raw.substr(0, 300);
  EXPECT_EQ(raw.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << raw.substr(0, 300);
  EXPECT_TRUE(console.Running());
}

// Wherever an administrator reads a console user, the answer carries the
// user's invitation nonce, his own record's aside; a user who is no
// administrator never reads one.
// A change answers the password as its body sent it.
TEST(SmallAnswers, AnAdministratorReadsTheInvitationWhereverHeReadsAUser) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const std::string id = Id(*s.cluster);
  Reply made = s.b->PostJSON("/api/int/v1/users", json{{"first_name", "Bob"}, {"last_name", "B"},
                                                       {"email", "bob@example.com"},
                                                       {"password", "bobs-pass-1"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const json bob = json::parse(made.body);
  const std::string nonce = bob.value("invite_nonce", "");
  ASSERT_EQ(nonce.size(), 64u) << made.body;
  const std::string user = "/api/int/v1/users/" + std::to_string(bob.value("id", 0));

  Reply changed = s.b->Do("PUT", user, json{{"last_name", "Bee"}}.dump(), "application/json");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body).value("invite_nonce", "-"), nonce) << changed.body;
  Reply me = s.b->Get("/api/int/v1/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_TRUE(json::parse(me.body).contains("invite_nonce")) << me.body;

  // A reset he asks for his own account goes to his mailbox only: none of
  // the answers shows his session the link (with it, the session could
  // choose a password without the current one).
  const std::string own_id = std::to_string(json::parse(me.body).value("id", 0));
  ASSERT_EQ(s.b->PostForm("/auth/reset", "email=ada%40example.com").status, 200);
  for (const std::string& path : {std::string("/api/int/v1/me"), "/api/int/v1/users/" + own_id,
                                   std::string("/api/int/v1/users"), "/api/int/v1/clusters/" + id + "/user_links/batch/root"}) {
    Reply r = s.b->Get(path);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    json list = json::parse(r.body);
    if (!list.is_array()) list = json::array({list});
    for (const auto& u : list) {
      if (std::to_string(u.value("id", 0)) == own_id) EXPECT_EQ(u.value("invite_nonce", "-"), "") << path << ": " << r.body;
    }
  }
  Reply linked = s.b->PostJSON("/api/int/v1/clusters/" + id + "/user_links/batch/root",
                               json::array({json{{"user_id", bob.value("id", 0)}}}).dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  Reply users = s.b->Get("/api/int/v1/clusters/" + id + "/user_links/batch/root");
  ASSERT_EQ(users.status, 200) << users.body;
  bool seen = false;
  for (const auto& u : json::parse(users.body)) {
    if (u.value("email", "") != "bob@example.com") continue;
    seen = true;
    EXPECT_EQ(u.value("invite_nonce", "-"), nonce) << users.body;
  }
  EXPECT_TRUE(seen) << users.body;

  // A new password, as the body sent it, in the answer; it ends the
  // invitation.
  Reply password = s.b->Do("PUT", user, json{{"password", "bobs-pass-2"}, {"confirmation", "bobs-pass-2"}}.dump(),
                           "application/json");
  ASSERT_EQ(password.status, 200) << password.body;
  const json answered = json::parse(password.body);
  EXPECT_EQ(answered.value("password", ""), "bobs-pass-2") << password.body;
  EXPECT_EQ(answered.value("confirmation", ""), "bobs-pass-2") << password.body;
  EXPECT_EQ(answered.value("invite_nonce", "-"), "") << password.body;

  // Bob, no administrator, reads no nonce: not his own, not the others'.
  Browser b(s.console->url());
  ASSERT_EQ(b.PostForm("/auth", "email=bob%40example.com&password=bobs-pass-2").status, 302);
  for (const std::string& path : {std::string("/api/int/v1/me"), "/api/int/v1/clusters/" + id + "/user_links/batch/root",
                                   "/api/int/v1/clusters/" + id + "/users"}) {
    Reply r = b.Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body.find("invite_nonce"), std::string::npos) << path << ": " << r.body;
  }
  Reply own = b.Do("PUT", "/api/int/v1/me", json{{"last_name", "Bo"}}.dump(), "application/json");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body.find("invite_nonce"), std::string::npos) << own.body;
  EXPECT_TRUE(s.console->Running());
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

  // Through the role client of a page's form (5 s), answered as a page: its
  // first call reads the roles, so nothing was sent and the page says so.
  Reply role = s.b->PostForm("/clusters/" + id + "/roles/create", "roleName=writers");
  EXPECT_EQ(role.status, 504) << role.body;
  EXPECT_EQ(role.body.find("may still carry out"), std::string::npos) << role.body;
  EXPECT_NE(role.body.find("try again in a moment"), std::string::npos) << role.body;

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
