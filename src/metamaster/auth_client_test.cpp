#include "metamaster/auth_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/loopback.h"
#include "base/wait_test_util.h"
#include "dravenite/meta/errors.h"
#include "metamaster/fake_meta_test_util.h"
#include "web/server.h"

namespace metamaster {
namespace {

using dravenite::meta::Permission;
using dravenite::meta::PermissionsSet;
using dravenite::meta::ScopedPermissions;

using fakemeta::FakeMeta;
using fakemeta::Seen;

std::unique_ptr<BasicAuthClient> ClientOf(const std::vector<std::string>& addrs, AuthClientOptions o = {}) {
  auto c = NewBasicAuthClient(addrs, false, o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(AuthClientNew, AddressesBecomeURLsAndTheFirstLeads) {
  struct Case {
    std::vector<std::string> addrs;
    bool tls;
    std::string leader;  // empty: creation fails
  } cases[] = {
      {{"m1:8091", "m2:8091"}, false, "http://m1:8091"},
      {{"m1:8091", "m2:8091"}, true, "https://m1:8091"},
      {{"https://m1:8091"}, false, "https://m1:8091"},
      {{"http://m1:8091/ignored?x=1"}, true, "http://m1:8091"},
      {{"http://admin:pw@m1:8091"}, false, "http://admin:pw@m1:8091"},
      // Host names that merely contain "http" are hosts, not URLs.
      {{"meta-http.local:8091"}, false, "http://meta-http.local:8091"},
      {{"http://"}, false, ""},
      {{"ftp://m1:21"}, false, ""},
      {{"m1:8091", "http://bad host"}, false, ""},
      {{"m1:8091/path"}, false, ""},
      {{"u@m1:8091"}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addrs.empty() ? "(none)" : c.addrs.back());
    auto client = NewBasicAuthClient(c.addrs, c.tls);
    if (c.leader.empty()) {
      EXPECT_FALSE(client);
      continue;
    }
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ((*client)->Leader().String(), c.leader);
    EXPECT_EQ((*client)->urls().size(), c.addrs.size());
  }
}

TEST(AuthClientChanges, EachOperationPostsItsActionToItsPath) {
  FakeMeta node;
  auto c = ClientOf({node.addr(), "127.0.0.1:1"});
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::string path, body;
  } cases[] = {
      {"AddGlobalAdmin", [&] { return c->AddGlobalAdmin("root", "s3cret"); }, "/user",
       R"({"action":"create","user":{"name":"root","password":"s3cret","permissions":{"":["ViewAdmin","ViewTavisketch","CreateDatabase","CreateUserAndRole","AddRemoveNode","DropDatabase","DropData","ReadData","WriteData","Rebalance","ManageShard","ManageContinuousQuery","ManageQuery","ManageSubscription","Monitor","CopyShard"]}},"role":{"name":"","permissions":null,"Users":null}})"},
      {"AddUserWithPassword", [&] { return c->AddUserWithPassword("bob", "pw"); }, "/user",
       R"({"action":"create","user":{"name":"bob","password":"pw"},"role":{"name":"","permissions":null,"Users":null}})"},
      {"AddUserWithHash", [&] { return c->AddUserWithHash("bob", "$2a$10$h"); }, "/user",
       R"({"action":"create","user":{"name":"bob","hash":"$2a$10$h"},"role":{"name":"","permissions":null,"Users":null}})"},
      {"ChangePassword", [&] { return c->ChangePassword("bob", "$2a$10$n"); }, "/user",
       R"({"action":"change-password","user":{"name":"bob","hash":"$2a$10$n"},"role":{"name":"","permissions":null,"Users":null}})"},
      {"AssignPermissionToUser", [&] { return c->AssignPermissionToUser("bob", "db1", Permission::ReadData); }, "/user",
       R"({"action":"add-permissions","user":{"name":"bob","permissions":{"db1":["ReadData"]}},"role":{"name":"","permissions":null,"Users":null}})"},
      {"CreateRole", [&] { return c->CreateRole("Admin"); }, "/role",
       R"({"action":"create","user":{"name":""},"role":{"name":"Admin","permissions":{},"Users":[]}})"},
      {"AssignRole", [&] { return c->AssignRole("bob", "Admin"); }, "/role",
       R"({"action":"add-users","user":{"name":""},"role":{"name":"Admin","permissions":null,"Users":["bob"]}})"},
      {"RemoveUserFromRole", [&] { return c->RemoveUserFromRole("bob", "Admin"); }, "/role",
       R"({"action":"remove-users","user":{"name":""},"role":{"name":"Admin","permissions":null,"Users":["bob"]}})"},
      {"AssignPermissionToRole", [&] { return c->AssignPermissionToRole("Admin", "", Permission::WriteData); }, "/role",
       R"({"action":"add-permissions","user":{"name":""},"role":{"name":"Admin","permissions":{"":["WriteData"]},"Users":null}})"},
      {"DropRole", [&] { return c->DropRole("Admin"); }, "/role",
       R"({"action":"delete","user":{"name":""},"role":{"name":"Admin","permissions":null,"Users":null}})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    node.Answer(201);
    EXPECT_FALSE(cs.call());
    auto seen = node.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, cs.path);
    EXPECT_EQ(seen[0].body, cs.body);
    EXPECT_FALSE(seen[0].header.Has("Content-Type"));
    EXPECT_FALSE(seen[0].header.Has("Authorization"));
  }
}

TEST(AuthClientChanges, StatusesBecomeErrors) {
  FakeMeta node;
  auto c = ClientOf({node.addr()});
  ASSERT_TRUE(c);
  struct Case {
    int status;
    std::string body, want;  // want empty: success
  } cases[] = {
      {200, "", ""},
      {201, "", ""},
      {204, "", ""},
      {401, "", "Unauthorized for /role"},
      {404, "", "Route not found: /role"},
      {500, "role already exists", "Cluster err: role already exists"},
      {403, "", "Unknown response from cluster. Code: 403. Path: /role"},
      {308, "", "Unknown response from cluster. Code: 308. Path: /role"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    node.Answer(cs.status, cs.body);
    base::Error err = c->CreateRole("r");
    EXPECT_EQ(err ? err.Text() : "", cs.want);
  }
}

TEST(AuthClientChanges, TemporaryRedirectMovesTheLeaderForEveryLaterRequest) {
  FakeMeta m1, m2;
  auto c = ClientOf({m1.addr(), m2.addr()});
  ASSERT_TRUE(c);
  m1.Answer(307, "", m2.url() + "/user");
  m2.Answer(200);
  EXPECT_FALSE(c->AddUserWithHash("bob", "h"));
  EXPECT_EQ(c->Leader().String(), m2.url());
  ASSERT_EQ(m1.seen().size(), 1u);
  ASSERT_EQ(m2.seen().size(), 1u);
  EXPECT_EQ(m2.seen()[0].path, "/user");  // the API path, not the Location's
  EXPECT_EQ(m2.seen()[0].body, m1.seen()[0].body);

  // The next request of any kind, a read included, goes to m2.
  m2.Answer(200, R"({"users":[{"name":"bob"}]})");
  auto users = c->Users();
  ASSERT_TRUE(users) << users.error().Text();
  EXPECT_EQ(users->size(), 1u);
  EXPECT_EQ(m2.seen().size(), 1u);
  EXPECT_EQ(m1.seen().size(), 1u);
}

TEST(AuthClientChanges, ThreeRedirectsAreFollowedAndTheFourthEndsTheChange) {
  FakeMeta node;
  auto c = ClientOf({node.addr()});
  ASSERT_TRUE(c);
  std::atomic<int> redirects_left{0};
  auto script = [&](web::Request&, web::ResponseWriter& w) {
    if (redirects_left.fetch_sub(1) > 0) {
      w.Header().Set("Location", "/role");  // relative: the same node
      w.WriteHeader(307);
      return;
    }
    w.WriteHeader(200);
  };
  redirects_left = 3;
  node.Answer(script);
  EXPECT_FALSE(c->CreateRole("r"));
  EXPECT_EQ(node.seen().size(), 4u);

  redirects_left = 4;
  node.Answer(script);
  base::Error err = c->CreateRole("r");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Exceeded redirect limit. Path: /role");
  EXPECT_EQ(node.seen().size(), 4u);
}

TEST(AuthClientChanges, BadRedirectsKeepTheLeader) {
  FakeMeta node;
  auto c = ClientOf({node.addr()});
  ASSERT_TRUE(c);
  const NodeURL before = c->Leader();
  for (std::string location : {"", "http://", "ftp://elsewhere/", "http://a b/"}) {
    SCOPED_TRACE(location);
    node.Answer(307, "", location);
    base::Error err = c->DropRole("r");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("Redirect refused. Path: /role: ")) << err.Text();
    EXPECT_EQ(c->Leader(), before);
    EXPECT_EQ(node.seen().size(), 1u);
  }
}

TEST(AuthClientChanges, RedirectTargets) {
  const NodeURL https_leader{"https", "", "m1:8091", "/user", ""};
  const NodeURL http_leader{"http", "", "m1:8091", "/user", ""};
  struct Case {
    NodeURL from;
    std::string location, want;  // want empty: refused
  } cases[] = {
      {http_leader, "http://m2:8091/user", "http://m2:8091"},
      {http_leader, "https://u:p@m2:8091/user?x=1", "https://u:p@m2:8091"},
      {https_leader, "https://m2:8091/user", "https://m2:8091"},
      {https_leader, "/user", "https://m1:8091"},
      // A change never moves from https to plain http: it carries passwords.
      {https_leader, "http://m2:8091/user", ""},
      {http_leader, "", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.location);
    auto got = RedirectedLeader(cs.from, cs.location);
    if (cs.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->String(), cs.want);
    }
  }
}

TEST(AuthClientChanges, SeeOtherIsFollowedAsAGetWithoutBody) {
  FakeMeta node;
  auto c = ClientOf({node.addr()});
  ASSERT_TRUE(c);
  node.Answer([](web::Request& r, web::ResponseWriter& w) {
    if (r.method == "POST") {
      w.Header().Set("Location", "/done");
      w.WriteHeader(303);
      return;
    }
    w.WriteHeader(r.path == "/done" ? 404 : 200);
  });
  base::Error err = c->AddUserWithPassword("bob", "pw");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Route not found: /user");  // judged on the final answer
  auto seen = node.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/done");
  EXPECT_EQ(seen[1].body, "");
}

TEST(AuthClientReads, UsersUserRolesAndAssignments) {
  FakeMeta node;
  auto c = ClientOf({node.addr()});
  ASSERT_TRUE(c);

  node.Answer(200, R"({"users":[{"name":"a b&c","permissions":{"db":["ReadData",9]}},{"name":"x"}]})");
  auto user = c->User("a b&c");
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->Name, "a b&c");
  EXPECT_EQ(user->Permissions, (ScopedPermissions{{"db", PermissionsSet{Permission::ReadData, Permission::WriteData}}}));
  ASSERT_EQ(node.seen().size(), 1u);
  EXPECT_EQ(node.seen()[0].method, "GET");
  EXPECT_EQ(node.seen()[0].path, "/user");
  EXPECT_EQ(node.seen()[0].query, "name=a+b%26c");

  node.Answer(200, R"({"users":[]})");
  auto missing = c->User("ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == ErrUnableToFindUser);
  EXPECT_EQ(missing.error().Text(), "Unable to find user");

  // Only a user of exactly the name asked for is taken from the reply: a
  // node that lists others (every user, for an empty name) names none of
  // them for him.
  node.Answer(200, R"({"users":[{"name":"root"},{"name":"Bob"},{"name":"bob "}]})");
  for (const char* name : {"", "bob", "roo"}) {
    auto other = c->User(name);
    ASSERT_FALSE(other) << name;
    EXPECT_TRUE(other.error() == ErrUnableToFindUser) << name;
  }
  auto exact = c->User("bob ");
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->Name, "bob ");

  // A failure is no list (see AListAnsweredWithAFailureStatusIsAnError).
  node.Answer(500, R"({"error":"boom"})");
  EXPECT_FALSE(c->Users());
  node.Answer(502, "<html>Bad Gateway</html>");
  EXPECT_FALSE(c->Users());
  EXPECT_FALSE(c->User("a"));
  // A user missing from a reply is missing only when the node answered the
  // look-up (200, or 404 with its error); a refusal or a failure whose body
  // reads as an empty list tells nothing about him.
  for (const auto& [status, found] : std::vector<std::pair<int, bool>>{
           {404, true}, {200, true}, {500, false}, {503, false}, {401, false}, {403, false}}) {
    node.Answer(status, R"({"error":"user not found"})");
    auto asked = c->User("a");
    ASSERT_FALSE(asked) << status;
    EXPECT_EQ(asked.error() == ErrUnableToFindUser, found) << status << ": " << asked.error().Text();
  }
  node.Answer(503, R"({"users":[{"name":"a"}]})");
  EXPECT_TRUE(c->User("a"));  // a reply that names him is taken whatever its status

  node.Answer(200, R"({"roles":[{"name":"A","users":["u1","u2"]},{"name":"B","users":["u1"]},{"name":"C"}]})");
  auto roles = c->Roles();
  ASSERT_TRUE(roles) << roles.error().Text();
  EXPECT_EQ(roles->size(), 3u);
  EXPECT_EQ(node.seen()[0].path, "/role");
  auto assignments = c->UserRoleAssignments();
  ASSERT_TRUE(assignments) << assignments.error().Text();
  EXPECT_EQ((*assignments)["u1"].size(), 2u);
  EXPECT_EQ((*assignments)["u2"].size(), 1u);
  EXPECT_EQ(assignments->size(), 2u);

  node.Answer(200, "[");
  EXPECT_FALSE(c->Roles());
  EXPECT_FALSE(c->UserRoleAssignments());
}

// A list is the meta node's answer only with a status of 200-299 (after
// the redirects followed): a node that failed, refused or does not know the
// path may send a body that reads as an empty list, or even a list, and it
// lists nobody. Its error unwraps to the console's own, its status for the
// log.
TEST(AuthClientReads, AListAnsweredWithAFailureStatusIsAnError) {
  FakeMeta node, other;
  auto c = ClientOf({node.addr()});
  ASSERT_TRUE(c);
  other.Answer(200, R"({"users":[{"name":"a"}],"roles":[{"name":"R","users":["a"]}]})");
  struct Case {
    int status;
    std::string body;
    std::string location;
    std::size_t listed;  // the users, roles and users with roles listed; npos: a failed reply
  };
  constexpr std::size_t kFailed = std::string::npos;
  const std::string both = R"({"users":[{"name":"a"},{"name":"b"}],"roles":[{"name":"R","users":["a"]}]})";
  for (const Case& cs : std::vector<Case>{
           {200, both, "", 2},
           {200, R"({"users":[],"roles":[]})", "", 0},  // a cluster without users or roles
           {201, both, "", 2},
           {404, R"({"error":"not found"})", "", kFailed},
           {500, R"({"error":"boom"})", "", kFailed},
           {500, both, "", kFailed},  // whatever the body lists
           {503, "", "", kFailed},
           {503, R"({"users":[],"roles":[]})", "", kFailed},
           {401, R"({"error":"unauthorized"})", "", kFailed},
           {403, R"({"users":[],"roles":[]})", "", kFailed},
           {307, "", "", kFailed},  // a redirect without a target is the reply
           {302, "", other.url() + "/elsewhere", 1},  // followed: the target's answer
           {307, "", other.url() + "/elsewhere", 1},
       }) {
    SCOPED_TRACE(std::to_string(cs.status) + " " + cs.body + " " + cs.location);
    node.Answer(cs.status, cs.body, cs.location);
    auto users = c->Users();
    auto roles = c->Roles();
    auto assignments = c->UserRoleAssignments();
    if (cs.listed == kFailed) {
      ASSERT_FALSE(users);
      ASSERT_FALSE(roles);
      ASSERT_FALSE(assignments);
      for (const base::Error* err : {&users.error(), &roles.error(), &assignments.error()}) {
        EXPECT_TRUE(err->Is(dravenite::meta::ErrFailedReply)) << err->Text();
        EXPECT_NE(err->Text().find("the meta node answered " + std::to_string(cs.status) + " to the list of"),
                  std::string::npos)
            << err->Text();
      }
      EXPECT_NE(users.error().Text().find("list of users"), std::string::npos);
      EXPECT_NE(roles.error().Text().find("list of roles"), std::string::npos);
      EXPECT_EQ(roles.error().Text().find("boom"), std::string::npos) << "the body is not quoted";
      continue;
    }
    ASSERT_TRUE(users) << users.error().Text();
    ASSERT_TRUE(roles) << roles.error().Text();
    ASSERT_TRUE(assignments) << assignments.error().Text();
    EXPECT_EQ(users->size(), cs.listed);
    EXPECT_EQ(roles->size(), std::min<std::size_t>(cs.listed, 1));
    EXPECT_EQ(assignments->size(), std::min<std::size_t>(cs.listed, 1));
  }
  EXPECT_EQ(c->Leader().String(), node.url());

  // The look-up of one user names a failure the same way.
  node.Answer(500, R"({"users":[]})");
  auto user = c->User("a");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Is(dravenite::meta::ErrFailedReply)) << user.error().Text();
  EXPECT_EQ(user.error().Text(), "the meta node answered 500 to the look-up of a user, without the user");
  // A body that does not decode is still an unreadable reply.
  node.Answer(200, "[");
  auto unread_users = c->Users();
  auto unread_roles = c->Roles();
  ASSERT_FALSE(unread_users);
  ASSERT_FALSE(unread_roles);
  EXPECT_TRUE(unread_users.error().Is(dravenite::meta::ErrUnreadableReply)) << unread_users.error().Text();
  EXPECT_TRUE(unread_roles.error().Is(dravenite::meta::ErrUnreadableReply)) << unread_roles.error().Text();
}

TEST(AuthClientReads, AuthorizedIsTrueOnlyFor200) {
  FakeMeta node;
  auto c = ClientOf({node.addr()});
  ASSERT_TRUE(c);
  for (int status : {200, 403, 500, 404}) {
    SCOPED_TRACE(status);
    node.Answer(status);
    auto ok = c->Authorized("bob", "db 1", Permission::Rebalance);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(*ok, status == 200);
    ASSERT_EQ(node.seen().size(), 1u);
    EXPECT_EQ(node.seen()[0].path, "/authorized");
    EXPECT_EQ(node.seen()[0].query, "name=bob&password=ignoredfieldz&permission=Rebalance&resource=db+1");
  }
}

TEST(AuthClientReads, RedirectsAreFollowedWithoutMovingTheLeader) {
  FakeMeta m1, m2;
  auto c = ClientOf({m1.addr()});
  ASSERT_TRUE(c);
  m1.Answer(307, "", m2.url() + "/user");
  m2.Answer(200, R"({"users":[{"name":"a"}]})");
  auto users = c->Users();
  ASSERT_TRUE(users) << users.error().Text();
  EXPECT_EQ(users->size(), 1u);
  EXPECT_EQ(c->Leader().String(), m1.url());

  // A redirect loop ends after ten requests.
  m1.Answer(302, "", "/user");
  auto looped = c->Users();
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().Text().find("stopped after 10 redirects"), std::string::npos) << looped.error().Text();
  EXPECT_EQ(m1.seen().size(), 10u);
}

TEST(AuthClientTransport, TimeOutSizeCapAndDeadNodes) {
  FakeMeta node;
  AuthClientOptions quick;
  quick.timeout = 200 * base::kMillisecond;
  auto impatient = ClientOf({node.addr()}, quick);
  ASSERT_TRUE(impatient);

  // The node answers only once both calls have given up.
  auto returned = std::make_shared<base::testing::Gate>();
  node.Answer([returned](web::Request&, web::ResponseWriter& w) {
    returned->Wait();
    w.WriteHeader(200);
  });
  EXPECT_TRUE(impatient->CreateRole("r"));
  EXPECT_FALSE(impatient->Authorized("u", "", Permission::Monitor));
  returned->Open();

  AuthClientOptions o;
  o.max_reply_bytes = 1024;
  auto c = ClientOf({node.addr()}, o);
  ASSERT_TRUE(c);

  node.Answer(200, R"({"users":[)" + std::string(2000, ' ') + "]}");
  auto big = c->Users();
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("larger than 1024 bytes"), std::string::npos) << big.error().Text();
  node.Answer(500, std::string(2000, 'x'));
  EXPECT_NE(c->DropRole("r").Text().find("larger than 1024 bytes"), std::string::npos);

  // A node that is gone: the error names the URL, never its password.
  base::RefusingLoopbackPort refusing;
  const int port = refusing.port();
  auto dead = ClientOf({"http://admin:s3cret@127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(dead);
  base::Error err = dead->AddUserWithPassword("bob", "hunter2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("127.0.0.1:" + std::to_string(port) + "/user"), std::string::npos) << err.Text();
  EXPECT_FALSE(dead->Users());
}

TEST(AuthClientConcurrency, ConcurrentChangesMeetingARedirectAllLand) {
  FakeMeta m1, m2;
  auto c = ClientOf({m1.addr()});
  ASSERT_TRUE(c);
  m1.Answer(307, "", m2.url() + "/role");
  m2.Answer(200);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j)
        if (c->CreateRole("r" + std::to_string(i))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m2.seen().size(), 40u);
  EXPECT_EQ(c->Leader().String(), m2.url());
}

}  // namespace
}  // namespace metamaster
