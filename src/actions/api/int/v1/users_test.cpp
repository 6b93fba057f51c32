#include "actions/api/int/v1/users.h"

#include <regex>

#include "actions/api/int/v1/api_test_util.h"
#include "config/load/load.h"
#include "mail/mail.h"
#include "mail/smtp_test_server.h"
#include "models/explorer.h"
#include "models/user_cluster_link.h"

namespace actions::api::int_::v1 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Json;

class UsersAPI : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    admin = AddUser("admin@example.com", true, "Ada", "Min");
    plain = AddUser("plain@example.com", false, "Pat", "Lain");
    admin_cookie = SignIn(admin);
    plain_cookie = SignIn(plain);
  }

  // Sends the console's mail to `smtp`, a test server of the test's own.
  static void MailTo(const mail::testing::SmtpServer& smtp) {
    mail::Config mc;
    mc.AppURL = "http://console.test";
    mc.Host = "127.0.0.1";
    mc.Port = smtp.port();
    mc.FromEmail = "noreply@console.test";
    mail::InitMail(mc);
  }

  models::User admin, plain;
  std::string admin_cookie, plain_cookie;
};

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(UsersAPI, LoginAndAdministratorChecks) {
  // A user of cluster 1 who is not an administrator.
  models::UserClusterLink link{.UserID = plain.ID, .ClusterID = "1", .ClusterUser = "ops"};
  Insert(link);
  struct Case {
    std::string method, target;
    bool admin_only;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/int/v1/users", true},
      {"GET", "/api/int/v1/users/1", true},
      {"POST", "/api/int/v1/users", true},
      {"PUT", "/api/int/v1/users/1", true},
      {"DELETE", "/api/int/v1/users/1", true},
      {"DELETE", "/api/int/v1/users?ids=1", true},
      {"POST", "/api/int/v1/users/1/cluster_links/batch", true},
      {"PUT", "/api/int/v1/users", true},  // no such route: the group's catch-all
      {"POST", "/api/int/v1/clusters/1/user_links", true},
      {"PUT", "/api/int/v1/clusters/1/user_links/1", true},
      {"DELETE", "/api/int/v1/clusters/1/user_links/1", true},
      {"POST", "/api/int/v1/clusters/1/user_links/batch/ops", true},
      {"DELETE", "/api/int/v1/clusters/1/user_links/batch/ops", true},
      {"GET", "/api/int/v1/me", false},
      {"PUT", "/api/int/v1/me", false},
      {"GET", "/api/int/v1/explorers", false},
      {"GET", "/api/int/v1/clusters/1/user_links", false},
      {"GET", "/api/int/v1/clusters/1/user_links/batch/ops", false},
      {"GET", "/api/int/v1/no/such/thing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // No Content-Type at all: the group makes it a JSON request.
    auto anon = Do(c.method, c.target, "", "", "");
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body, R"({"error":"Unauthorized Access"})");
    auto user = Do(c.method, c.target, plain_cookie, "{}");
    if (c.admin_only) {
      EXPECT_EQ(user.status, 401);
      EXPECT_EQ(user.body, R"({"error":"Unauthorized"})");
    } else {
      EXPECT_NE(user.status, 401) << user.body;
    }
  }
  EXPECT_EQ(Do("PUT", "/api/int/v1/users", admin_cookie, "{}").status, 404);
}

TEST_F(UsersAPI, CreatingAUserSendsTheInvitation) {
  mail::testing::SmtpServer smtp({});
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  MailTo(smtp);
  mail::Sync = true;

  auto r = Do("POST", "/api/int/v1/users", admin_cookie,
              R"({"first_name":"Ann","last_name":"Lee","email":"Ann@Example.com","admin":true,"id":77})");
  mail::Sync = false;
  ASSERT_EQ(r.status, 201) << r.body;
  Json j = Parse(r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "first_name", "last_name", "email", "password", "confirmation",
                                               "admin", "invite_nonce", "created_at", "updated_at", "cluster_links",
                                               "name"}));
  // The answer carries the generated password the account is stored with.
  const std::string password = j["password"];
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{20}"))) << password;
  EXPECT_EQ(j["confirmation"], password);
  const std::string nonce = j["invite_nonce"];
  EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{64}"))) << nonce;
  EXPECT_EQ(j["email"], "ann@example.com");
  EXPECT_EQ(j["admin"], true);
  EXPECT_NE(j["id"], 77);

  auto stored = All<models::User>("email = ?", {std::string("ann@example.com")});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, j["id"].get<std::int64_t>());
  EXPECT_EQ(stored[0].InviteNonce, nonce);
  EXPECT_THAT(stored[0].Hash, ::testing::StartsWith("$2"));
  for (const std::string guess : {std::string(), std::string("0000000000")}) {
    stored[0].Password = guess;
    EXPECT_TRUE(stored[0].PasswordMatches()) << guess;
  }
  stored[0].Password = password;
  EXPECT_FALSE(stored[0].PasswordMatches());

  auto messages = smtp.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"ann@example.com"});
  EXPECT_THAT(messages[0].Body(), HasSubstr("http://console.test"));
  EXPECT_THAT(messages[0].Body(), HasSubstr(nonce));
  EXPECT_THAT(messages[0].Body(), Not(HasSubstr(password)));

  // The generated password signs in like any other, which ends the
  // invitation.
  auto signed_in_generated = Do("POST", "/auth", "", "email=ann%40example.com&password=" + password,
                                "application/x-www-form-urlencoded");
  EXPECT_EQ(signed_in_generated.status, 302) << signed_in_generated.body;
  EXPECT_EQ(All<models::User>("email = ?", {std::string("ann@example.com")}).at(0).InviteNonce, "");

  // A password the body gives is kept, and confirmed by itself.
  mail::Sync = true;
  auto given = Do("POST", "/api/int/v1/users", admin_cookie,
                  R"({"first_name":"Bo","last_name":"Ng","email":"bo@example.com","password":"chosen-1",)"
                  R"("confirmation":"other"})");
  mail::Sync = false;
  ASSERT_EQ(given.status, 201) << given.body;
  EXPECT_EQ(Parse(given)["confirmation"], "chosen-1");
  EXPECT_EQ(smtp.Messages().size(), 2u);
  // The administrator's choice signs in at once, before the invitation is
  // taken up.
  auto signed_in = Do("POST", "/auth", "", "email=bo@example.com&password=chosen-1", "application/x-www-form-urlencoded");
  EXPECT_EQ(signed_in.status, 302) << signed_in.body;
}

TEST_F(UsersAPI, InvalidUsersAreRefusedWithTheirErrors) {
  auto bad = Do("POST", "/api/int/v1/users", admin_cookie, R"({"first_name":"Ann","last_name":"Lee","email":"ann"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Parse(bad)["errors"].contains("email")) << bad.body;
  auto taken = Do("POST", "/api/int/v1/users", admin_cookie,
                  R"({"first_name":"P","last_name":"L","email":"PLAIN@example.com"})");
  EXPECT_EQ(taken.status, 400) << taken.body;
  EXPECT_EQ(All<models::User>().size(), 2u);

  EXPECT_EQ(Do("POST", "/api/int/v1/users", admin_cookie, "{not json").status, 400);
  EXPECT_EQ(Do("POST", "/api/int/v1/users", admin_cookie, R"({"first_name": 5})").status, 400);
}

TEST_F(UsersAPI, EveryPathThatSetsAPasswordHoldsToTheRule) {
  const std::string user = "/api/int/v1/users/" + std::to_string(plain.ID);
  const std::string old = std::string(R"("old_password":")") + kPassword + "\",";
  const std::string long_pass(73, 'p');
  struct Case {
    std::string method, target, cookie, body, message;
  } cases[] = {
      {"POST", "/api/int/v1/users", admin_cookie,
       R"({"first_name":"Bo","last_name":"Ng","email":"bo@example.com","password":"a"})",
       "Password must be at least 8 characters long."},
      {"PUT", user, admin_cookie, R"({"password":"1234567","confirmation":"1234567"})",
       "Password must be at least 8 characters long."},
      {"PUT", "/api/int/v1/me", plain_cookie, "{" + old + R"("password":"b","confirmation":"b"})",
       "Password must be at least 8 characters long."},
      {"PUT", "/api/int/v1/me", plain_cookie,
       "{" + old + R"("password":")" + long_pass + R"(","confirmation":")" + long_pass + "\"}",
       "Password must be at most 72 bytes long (the password hash reads no more)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = Do(c.method, c.target, c.cookie, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Parse(r)["errors"]["password"], Json::array({c.message})) << r.body;
  }
  EXPECT_EQ(All<models::User>().size(), 2u);
  EXPECT_EQ(All<models::User>("id = ?", {plain.ID})[0].Hash, plain.Hash);
}

TEST_F(UsersAPI, BodiesThatAreNoObjectAndLibraryMessagesAreRefusedInPlainWords) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {"null", "invalid JSON body: the body must be a JSON object"},
      {"[]", "invalid JSON body: the body must be a JSON object"},
      {R"("x")", "invalid JSON body: the body must be a JSON object"},
      {"7", "invalid JSON body: the body must be a JSON object"},
      {R"({"first_name":5,"data":5})", "invalid JSON body: a value in the body has the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (const std::string& target : {std::string("/api/int/v1/users"), std::string("/api/int/v1/explorers")}) {
      auto r = Do("POST", target, admin_cookie, c.body);
      EXPECT_EQ(r.status, 400) << target;
      EXPECT_EQ(r.body, R"({"error":")" + c.message + "\"}") << target;
    }
    auto me = Do("PUT", "/api/int/v1/me", plain_cookie, c.body);
    EXPECT_EQ(me.status, 400);
    EXPECT_THAT(me.body, Not(HasSubstr("json.exception")));
  }
  EXPECT_EQ(All<models::User>().size(), 2u);
  // A record that does not exist is "Not Found", not the store's words.
  auto missing = Do("GET", "/api/int/v1/users/9999", admin_cookie);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Not Found"})");
}

// Every answer about a user carries "password" and "confirmation" empty,
// and never the hash.
void EmptyPasswords(const Json& user, const std::string& what) {
  EXPECT_EQ(user.value("password", "missing"), "") << what << ": " << user;
  EXPECT_EQ(user.value("confirmation", "missing"), "") << what << ": " << user;
  EXPECT_THAT(user.dump(), Not(HasSubstr("$2a$"))) << what;
}

TEST_F(UsersAPI, ListAndShowAnswerDecoratedUsersWithoutSecrets) {
  models::UserClusterLink link{.UserID = plain.ID, .ClusterID = "1", .ClusterUser = "ops"};
  Insert(link);
  // An invitation not taken up yet: administrators read its nonce, so that
  // its link can be handed over; the user himself does not.
  const std::string pending(64, 'a');
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
    return tx.Exec("UPDATE users SET invite_nonce = ? WHERE id = ?", {pending, plain.ID});
  }));
  auto list = Do("GET", "/api/int/v1/users", admin_cookie);
  ASSERT_EQ(list.status, 200);
  Json j = Parse(list);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["name"], "Pat Lain");
  EXPECT_EQ(j[1]["cluster_links"][0]["cluster_user"], "ops");
  EXPECT_EQ(j[1]["invite_nonce"], pending);
  EXPECT_EQ(j[0]["invite_nonce"], "");
  for (const auto& u : j) EmptyPasswords(u, "the list");

  auto one = Do("GET", "/api/int/v1/users/" + std::to_string(plain.ID), admin_cookie);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Parse(one)["email"], "plain@example.com");
  EXPECT_EQ(Parse(one)["invite_nonce"], pending);
  EmptyPasswords(Parse(one), "one user");
  EXPECT_EQ(Keys(Parse(one)),
            (std::vector<std::string>{"id", "first_name", "last_name", "email", "password", "confirmation", "admin",
                                      "invite_nonce", "created_at", "updated_at", "cluster_links", "name"}));
  const Json plain_me = Parse(Do("GET", "/api/int/v1/me", plain_cookie));
  EXPECT_FALSE(plain_me.contains("invite_nonce")) << plain_me;
  EmptyPasswords(plain_me, "a user's own record");
  // Every answer about another user that an administrator reads carries it:
  // a change, the users of a cluster user.
  EXPECT_EQ(Parse(Do("PUT", "/api/int/v1/users/" + std::to_string(plain.ID), admin_cookie, R"({"last_name":"Lain"})"))
                ["invite_nonce"],
            pending);
  Json linked = Parse(Do("GET", "/api/int/v1/clusters/1/user_links/batch/ops", admin_cookie));
  ASSERT_EQ(linked.size(), 1u) << linked;
  EXPECT_EQ(linked[0]["invite_nonce"], pending);
  EmptyPasswords(linked[0], "the users of a cluster user");

  // A reset link out for the administrator's own account is for his
  // mailbox: no answer shows it to his session, which could otherwise
  // choose a password without the current one. Others' links still show.
  const std::string own(64, 'b');
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
    return tx.Exec("UPDATE users SET invite_nonce = ? WHERE id = ?", {own, admin.ID});
  }));
  models::UserClusterLink admin_link{.UserID = admin.ID, .ClusterID = "1", .ClusterUser = "ops"};
  Insert(admin_link);
  const std::string self = "/api/int/v1/users/" + std::to_string(admin.ID);
  struct Read {
    std::string method, target, body;
  };
  for (const Read& r : std::vector<Read>{{"GET", "/api/int/v1/me", ""},
                                         {"PUT", "/api/int/v1/me", R"({"last_name":"Min"})"},
                                         {"GET", self, ""},
                                         {"PUT", self, R"({"first_name":"Ada"})"},
                                         {"GET", "/api/int/v1/users", ""},
                                         {"GET", "/api/int/v1/clusters/1/user_links/batch/ops", ""}}) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto answer = Do(r.method, r.target, admin_cookie, r.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_THAT(answer.body, Not(HasSubstr(own)));
    Json body = Parse(answer);
    if (!body.is_array()) body = Json::array({body});
    bool seen_self = false;
    for (const auto& u : body) {
      if (u["id"] == admin.ID) {
        seen_self = true;
        EXPECT_EQ(u["invite_nonce"], "") << u;
      } else {
        EXPECT_EQ(u["invite_nonce"], pending) << u;
      }
    }
    EXPECT_TRUE(seen_self) << answer.body;
  }
  // The link itself stays out, for the mail it went in.
  EXPECT_EQ(All<models::User>("id = ?", {admin.ID})[0].InviteNonce, own);
  EXPECT_THAT(Do("PUT", "/api/int/v1/me", plain_cookie, R"({"last_name":"Lain"})").body, Not(HasSubstr("invite_nonce")));
  EXPECT_EQ(Do("GET", "/api/int/v1/users/999", admin_cookie).status, 404);
  EXPECT_EQ(Do("GET", "/api/int/v1/users/abc", admin_cookie).status, 404);
}

TEST_F(UsersAPI, UpdateChangesWhatTheBodyNames) {
  const std::string target = "/api/int/v1/users/" + std::to_string(plain.ID);
  auto r = Do("PUT", target, admin_cookie, R"({"first_name":"B","id":)" + std::to_string(admin.ID) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Parse(r);
  EXPECT_EQ(j["id"], plain.ID);
  EXPECT_EQ(j["first_name"], "B");
  EXPECT_EQ(j["last_name"], "Lain");
  EXPECT_EQ(j["name"], "B Lain");
  auto users = All<models::User>();
  EXPECT_EQ(users[0].FirstName, "Ada");  // the body's "id" named nobody else
  EXPECT_EQ(users[1].Hash, plain.Hash);

  auto mismatch = Do("PUT", target, admin_cookie, R"({"password":"new-pass-1","confirmation":"other"})");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_TRUE(Parse(mismatch).contains("errors"));

  auto changed = Do("PUT", target, admin_cookie,
                    R"({"password":"new-pass-1","confirmation":"new-pass-1","admin":true})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The answer echoes what the body sent, and never the stored hash.
  EXPECT_EQ(Parse(changed)["password"], "new-pass-1");
  EXPECT_EQ(Parse(changed)["confirmation"], "new-pass-1");
  EXPECT_THAT(changed.body, Not(HasSubstr("$2a$")));
  models::User stored = All<models::User>("id = ?", {plain.ID})[0];
  EXPECT_TRUE(stored.Admin);
  stored.Password = "new-pass-1";
  EXPECT_FALSE(stored.PasswordMatches());

  EXPECT_EQ(Do("PUT", "/api/int/v1/users/999", admin_cookie, "{}").status, 404);
  EXPECT_EQ(Do("PUT", target, admin_cookie, R"({"email":"admin@example.com"})").status, 400);
}

TEST_F(UsersAPI, DeletingAUserTakesItsLinksAndExplorers) {
  EXPECT_EQ(Do("DELETE", "/api/int/v1/users/" + std::to_string(admin.ID), admin_cookie).body,
            R"({"error":"You can not delete yourself!"})");
  EXPECT_EQ(Do("DELETE", "/api/int/v1/users/" + std::to_string(admin.ID), admin_cookie).status, 400);

  models::UserClusterLink mine{.UserID = admin.ID, .ClusterID = "1", .ClusterUser = "root"};
  models::UserClusterLink theirs{.UserID = plain.ID, .ClusterID = "1", .ClusterUser = "ops"};
  Insert(mine);
  Insert(theirs);
  models::Explorer e{.UserID = plain.ID, .ClusterID = "1", .Data = "{}"};
  Insert(e);

  auto r = Do("DELETE", "/api/int/v1/users/" + std::to_string(plain.ID), admin_cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(All<models::User>().size(), 1u);
  auto links = All<models::UserClusterLink>();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].UserID, admin.ID);
  EXPECT_TRUE(All<models::Explorer>().empty());
  EXPECT_EQ(Do("DELETE", "/api/int/v1/users/" + std::to_string(plain.ID), admin_cookie).status, 404);
}

// The console keeps an administrator: the last one cannot take his own flag
// away, with or without other changes (none of which is stored then); with
// a second administrator he can, and the second is then the last.
TEST_F(UsersAPI, TheLastAdministratorKeepsTheFlag) {
  const std::string refused =
      R"({"error":"You can not remove the last administrator! Make another user an administrator first."})";
  const std::string self = "/api/int/v1/users/" + std::to_string(admin.ID);
  for (const std::string body : {R"({"admin":false})", R"({"first_name":"Q","admin":false})"}) {
    auto r = Do("PUT", self, admin_cookie, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, refused) << body;
  }
  models::User stored = All<models::User>("id = ?", {admin.ID})[0];
  EXPECT_TRUE(stored.Admin);
  EXPECT_EQ(stored.FirstName, "Ada");

  const std::string other = "/api/int/v1/users/" + std::to_string(plain.ID);
  ASSERT_EQ(Do("PUT", other, admin_cookie, R"({"admin":true})").status, 200);
  ASSERT_EQ(Do("PUT", self, admin_cookie, R"({"admin":false})").status, 200);
  auto last = Do("PUT", other, plain_cookie, R"({"admin":false})");
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.body, refused);
  EXPECT_TRUE(All<models::User>("id = ?", {plain.ID})[0].Admin);
}

TEST_F(UsersAPI, BatchDeletionSkipsTheSignedInUser) {
  models::User third = AddUser("third@example.com");
  models::User fourth = AddUser("fourth@example.com");
  models::Explorer e{.UserID = third.ID, .ClusterID = "1", .Data = "{}"};
  Insert(e);
  const std::string me = std::to_string(admin.ID);
  // An ID in another spelling ("0<id>", "+<id>", "-<id>", "<id> ") names no
  // user, the signed-in one's neither: the batch is refused and nothing is
  // deleted.
  for (const std::string& other : {"0" + me, "0" + std::to_string(third.ID), "%2B" + std::to_string(third.ID),
                                   "-" + std::to_string(third.ID), "-" + me, std::to_string(third.ID) + "%20"}) {
    auto refused = Do("DELETE", "/api/int/v1/users?ids=" + std::to_string(fourth.ID) + "," + other, admin_cookie);
    EXPECT_EQ(refused.status, 400) << other << ": " << refused.body;
    EXPECT_EQ(All<models::User>().size(), 4u) << other;
  }
  auto r = Do("DELETE", "/api/int/v1/users?ids=" + std::to_string(third.ID) + "," + std::to_string(fourth.ID) +
                            "," + me,
              admin_cookie);
  EXPECT_EQ(r.status, 200) << r.body;
  auto users = All<models::User>();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].ID, admin.ID);
  EXPECT_EQ(users[1].ID, plain.ID);
  EXPECT_TRUE(All<models::Explorer>().empty());

  // The list is capped by a setting: one ID more is refused before anything
  // is deleted. Without the cap, a list longer than a statement may bind is
  // deleted all the same.
  const long long saved = config::Config.Users.MaxBatchDelete;
  config::Config.Users.MaxBatchDelete = 3;
  models::User fifth = AddUser("fifth@example.com");
  const std::string four_ids = "1000,1001,1002," + std::to_string(fifth.ID);
  auto capped = Do("DELETE", "/api/int/v1/users?ids=" + four_ids, admin_cookie);
  EXPECT_EQ(capped.status, 400) << capped.body;
  EXPECT_EQ(capped.body, R"({"error":"at most 3 users can be deleted at once"})");
  EXPECT_EQ(All<models::User>().size(), 3u);
  config::Config.Users.MaxBatchDelete = 0;
  std::string many;
  for (int id = 100000; id < 101200; ++id) many += std::to_string(id) + ",";
  many += std::to_string(fifth.ID);
  EXPECT_EQ(Do("DELETE", "/api/int/v1/users?ids=" + many, admin_cookie).status, 200);
  config::Config.Users.MaxBatchDelete = saved;
  EXPECT_EQ(All<models::User>().size(), 2u);

  EXPECT_EQ(Do("DELETE", "/api/int/v1/users?ids=" + me, admin_cookie).status, 400);
  EXPECT_EQ(Do("DELETE", "/api/int/v1/users?ids=x", admin_cookie).status, 400);
  EXPECT_EQ(Do("DELETE", "/api/int/v1/users", admin_cookie).status, 400);
  EXPECT_EQ(All<models::User>().size(), 2u);
}

TEST_F(UsersAPI, MeShowsAndChangesOnlyTheProfile) {
  models::UserClusterLink link{.UserID = plain.ID, .ClusterID = "1", .ClusterUser = "ops"};
  Insert(link);
  auto shown = Do("GET", "/api/int/v1/me", plain_cookie);
  ASSERT_EQ(shown.status, 200);
  Json j = Parse(shown);
  EXPECT_EQ(j["name"], "Pat Lain");
  EXPECT_EQ(j["cluster_links"].size(), 1u);
  EXPECT_THAT(shown.body, Not(HasSubstr("invite_nonce")));

  // Neither the admin flag nor another user's record through /me.
  auto r = Do("PUT", "/api/int/v1/me", plain_cookie,
              R"({"admin":true,"first_name":"Q","id":)" + std::to_string(admin.ID) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["admin"], false);
  auto users = All<models::User>();
  EXPECT_FALSE(users[1].Admin);
  EXPECT_EQ(users[1].FirstName, "Q");
  EXPECT_EQ(users[0].FirstName, "Ada");

  // A new password needs the current one.
  for (const std::string old : {"", R"("old_password":"wrong",)"}) {
    auto refused =
        Do("PUT", "/api/int/v1/me", plain_cookie, "{" + old + R"("password":"next-pass","confirmation":"next-pass"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(Parse(refused)["errors"].contains("old_password")) << refused.body;
  }
  auto ok = Do("PUT", "/api/int/v1/me", plain_cookie,
               std::string(R"({"old_password":")") + kPassword + R"(","password":"next-pass","confirmation":"next-pass"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  models::User stored = All<models::User>("id = ?", {plain.ID})[0];
  stored.Password = "next-pass";
  EXPECT_FALSE(stored.PasswordMatches());
  // The browser that changed it stays signed in; other sessions end.
  std::string renewed(ok.header.Get("Set-Cookie"));
  renewed = renewed.substr(0, renewed.find(';'));
  EXPECT_EQ(Do("GET", "/api/int/v1/me", renewed).status, 200);
  EXPECT_EQ(Do("GET", "/api/int/v1/me", plain_cookie).status, 401);
}

// Whoever changes his own e-mail address or password, through /me or (an
// administrator) through his record under /users, gives the current
// password; an administrator changes another user's without it.
TEST_F(UsersAPI, OwnEmailAndPasswordNeedTheCurrentPassword) {
  const std::string me = "/api/int/v1/me";
  const std::string admin_own = "/api/int/v1/users/" + std::to_string(admin.ID);
  const std::string plains = "/api/int/v1/users/" + std::to_string(plain.ID);
  const std::string right = std::string(R"("old_password":")") + kPassword + "\",";
  struct Case {
    std::string target, cookie, body;
    int status;
    std::string plain_email, admin_email;  // as stored after the request
  } cases[] = {
      {me, plain_cookie, R"({"email":"thief@example.com"})", 400, "plain@example.com", "admin@example.com"},
      {me, plain_cookie, R"({"email":"thief@example.com","old_password":""})", 400, "plain@example.com", "admin@example.com"},
      {me, plain_cookie, R"({"email":"thief@example.com","old_password":"wrong"})", 400, "plain@example.com", "admin@example.com"},
      // The same address in other letters is no change.
      {me, plain_cookie, R"({"email":"Plain@Example.COM","first_name":"Q"})", 200, "plain@example.com", "admin@example.com"},
      {me, plain_cookie, "{" + right + R"("email":"pat@example.com"})", 200, "pat@example.com", "admin@example.com"},
      {admin_own, admin_cookie, R"({"email":"thief@example.com"})", 400, "pat@example.com", "admin@example.com"},
      {admin_own, admin_cookie, R"({"password":"thief-pass","confirmation":"thief-pass"})", 400, "pat@example.com",
       "admin@example.com"},
      {admin_own, admin_cookie, R"({"first_name":"Ada","email":"ADMIN@example.com"})", 200, "pat@example.com",
       "admin@example.com"},
      {admin_own, admin_cookie, "{" + right + R"("email":"ada@example.com"})", 200, "pat@example.com", "ada@example.com"},
      {plains, admin_cookie, R"({"email":"plain@example.com"})", 200, "plain@example.com", "ada@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = Do("PUT", c.target, c.cookie, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Parse(r)["errors"]["old_password"], Json::array({"Old Password is not correct."}));
    }
    EXPECT_EQ(All<models::User>("id = ?", {plain.ID})[0].Email, c.plain_email);
    EXPECT_EQ(All<models::User>("id = ?", {admin.ID})[0].Email, c.admin_email);
  }
  EXPECT_EQ(All<models::User>("id = ?", {admin.ID})[0].Hash, admin.Hash);
}

// An invitation link expires counted from when it was issued: a change of
// the user afterwards (a rename) does not extend it. An administrator's
// save that changes nothing issues it again (Console users' "Issue the
// link again").
TEST_F(UsersAPI, InvitationLinksExpireCountedFromTheirIssue) {
  mail::testing::SmtpServer smtp({});
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  MailTo(smtp);
  mail::Sync = true;
  auto created = Do("POST", "/api/int/v1/users", admin_cookie,
                    R"({"first_name":"Ann","last_name":"Lee","email":"ann@example.com"})");
  mail::Sync = false;
  ASSERT_EQ(created.status, 201) << created.body;
  const std::int64_t id = Parse(created)["id"];
  const std::string nonce = Parse(created)["invite_nonce"];
  const std::string target = "/api/int/v1/users/" + std::to_string(id);
  const std::string link = "/users/activate/" + nonce;
  const auto issued = [&] { return All<models::User>("id = ?", {id}).at(0).InviteIssuedUnix; };
  const std::int64_t now = models::Now().time_since_epoch().count();
  EXPECT_GE(issued(), now - 60);
  // The link's issue time, set back by `hours`.
  const auto issue_ago = [&](int hours) {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      return tx.Exec("UPDATE users SET invite_issued_unix = ? WHERE id = ?",
                     {models::Now().time_since_epoch().count() - std::int64_t{hours} * 3600, id});
    }));
  };

  issue_ago(71);
  ASSERT_EQ(Do("PUT", target, admin_cookie, R"({"first_name":"Anna"})").status, 200);
  EXPECT_EQ(Do("GET", link).status, 200);
  issue_ago(73);
  // Renamed a moment ago, the user's row is new; the link is not.
  ASSERT_EQ(Do("PUT", target, admin_cookie, R"({"last_name":"Leigh"})").status, 200);
  EXPECT_EQ(Do("GET", link).status, 404);
  auto taken = Do("POST", "/users/activate", "",
                  "invite_nonce=" + nonce + "&password=ann-pass-1&password_confirmation=ann-pass-1",
                  "application/x-www-form-urlencoded");
  EXPECT_EQ(taken.status, 404) << taken.body;
  // Saved unchanged by an administrator, it is issued again.
  ASSERT_EQ(Do("PUT", target, admin_cookie, "{}").status, 200);
  EXPECT_GE(issued(), now - 60);
  EXPECT_EQ(Do("GET", link).status, 200);
  EXPECT_EQ(All<models::User>("id = ?", {id}).at(0).InviteNonce, nonce);
}

// A link issued before the console kept issue times (invite_issued_unix 0,
// as an upgraded store may still hold) keeps the deadline it had, 72 hours
// after the row last changed: neither an administrator's edit of the user
// nor the user's own moves it.
TEST_F(UsersAPI, EditsDoNotExtendALinkIssuedBeforeIssueTimesWereKept) {
  struct Case {
    std::string route;  // whose edit
    int hours_ago;      // the row's last change, the link's issue
    bool usable;        // the link, before and after the edit
  } cases[] = {{"admin", 73, false}, {"admin", 71, true}, {"own", 73, false}, {"own", 71, true}};
  char c = 'a';
  for (const auto& k : cases) {
    SCOPED_TRACE(k.route + " " + std::to_string(k.hours_ago) + "h");
    const std::string nonce(models::kInviteNonceLength, c);
    // A name of its own each time: a save that changes nothing would issue
    // the link again.
    const std::string body = std::string(R"({"first_name":"Renamed )") + c++ + "\"}";
    const models::Time then = models::Now() - std::chrono::hours(k.hours_ago);
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      return tx.Exec("UPDATE users SET invite_nonce = ?, invite_issued_unix = 0, updated_at = ? WHERE id = ?",
                     {nonce, then, plain.ID});
    }));
    EXPECT_EQ(Do("GET", "/users/activate/" + nonce).status, k.usable ? 200 : 404);
    auto edited = k.route == "admin" ? Do("PUT", "/api/int/v1/users/" + std::to_string(plain.ID), admin_cookie, body)
                                     : Do("PUT", "/api/int/v1/me", plain_cookie, body);
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(Do("GET", "/users/activate/" + nonce).status, k.usable ? 200 : 404);
    // The reset page answers a link it does not take with the sign-in page.
    EXPECT_EQ(Do("GET", "/auth/reset/" + nonce).status, k.usable ? 200 : 400);
    const models::User stored = All<models::User>("id = ?", {plain.ID}).at(0);
    EXPECT_EQ(stored.InviteIssuedUnix, then.time_since_epoch().count());
    EXPECT_GT(stored.UpdatedAt, then);
  }
}

// An address holding letters other than ASCII is refused wherever an
// address is entered, with the validation answer of a bad address; one
// stored before stays usable.
TEST_F(UsersAPI, AddressesOutsideASCIIAreRefusedWhereTheyAreEntered) {
  const std::string message = models::EmailNotAscii("b\xc3\xb3" "b@example.com");
  ASSERT_FALSE(message.empty());
  const std::string right = std::string(R"("old_password":")") + kPassword + "\",";
  struct Case {
    std::string method, target, cookie, body;
  } cases[] = {
      {"POST", "/api/int/v1/users", admin_cookie,
       "{\"first_name\":\"B\",\"last_name\":\"B\",\"email\":\"b\xc3\xb3" "b@example.com\"}"},
      {"POST", "/api/int/v1/users", admin_cookie,
       "{\"first_name\":\"B\",\"last_name\":\"B\",\"email\":\"bob@ex\xc3\xa4mple.com\"}"},
      {"PUT", "/api/int/v1/users/" + std::to_string(plain.ID), admin_cookie,
       "{\"email\":\"p\xc3\xa4t@example.com\"}"},
      {"PUT", "/api/int/v1/me", plain_cookie, "{" + right + "\"email\":\"p\xc3\xa4t@example.com\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = Do(c.method, c.target, c.cookie, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Parse(r)["errors"]["email"], Json::array({message})) << r.body;
  }
  EXPECT_EQ(All<models::User>().size(), 2u);
  EXPECT_EQ(All<models::User>("id = ?", {plain.ID})[0].Email, "plain@example.com");

  // Stored before this rule: the user signs in and changes his name.
  models::User old = AddUser("\xc3\xa0" "da@example.com", false, "Ada", "Old");
  const std::string old_cookie = SignIn(old);
  auto renamed = Do("PUT", "/api/int/v1/me", old_cookie, R"({"first_name":"Adah"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  auto by_admin = Do("PUT", "/api/int/v1/users/" + std::to_string(old.ID), admin_cookie, R"({"last_name":"New"})");
  EXPECT_EQ(by_admin.status, 200) << by_admin.body;
}

}  // namespace
}  // namespace actions::api::int_::v1
