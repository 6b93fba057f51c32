/*
 * Drives the sign-up, activation and first-run setup routes over HTTP and checks the replies
 * together with what the store, the log and the cluster client hold afterwards. Requests go out
 * through Do, directly or by way of Form, while starting rows are written past the routes with
 * AddUser or the models calls. The second fixture adds cluster 1 to the global metamaster::M, with
 * a client that records what it is asked to create. Order matters inside a test: the setup routes
 * close with the first user, so checks of the open state come before the step that creates one.
 */
#include "actions/signup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "actions/app.h"
#include "actions/app_test_util.h"
#include "actions/auth_client_test_util.h"
#include "actions/home.h"
#include "metamaster/auth_client.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/product.h"
#include "models/mapper.h"
#include "models/store_test_util.h"
#include "models/user_cluster_link.h"
#include "web/context.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Headers;

// The setup API's answer, with status 401, once the console has a user. Tests look for this text
// as well, so that a 401 for another reason does not pass.
constexpr char kLocked[] = "This API has been locked down!";

// The application router over a migrated SQLite store, on loopback.
class SignupPages : public testing::AppOnLoopback {
 protected:
  // The base fixture is set up before Serve is called. A derived fixture calls this version first,
  // so the router is being served by the time its own setup runs.
  void SetUp() override {
    testing::AppOnLoopback::SetUp();
    Serve();
  }

  // Sends one request and returns the reply. An empty cookie or content_type means that the header
  // is left out, except that a POST under /api/ is then sent as application/json; a test of
  // another type there has to name it, as the 415 check does.
  web::testing::Reply Do(const std::string& method, const std::string& target, const std::string& cookie = "",
                         const std::string& body = "", const std::string& content_type = "") {
    Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    // The setup API takes JSON only, sent as such.
    if (!content_type.empty()) {
      h.emplace_back("Content-Type", content_type);
    } else if (method == "POST" && target.starts_with("/api/")) {
      h.emplace_back("Content-Type", "application/json");
    }
    return Send(method, target, h, body);
  }
  // The body is sent as written, without escaping, so a value holding "&", "+" or "%" would have
  // to be encoded by the caller.
  web::testing::Reply Form(const std::string& target, const std::string& form, const std::string& cookie = "") {
    return Do("POST", target, cookie, form, "application/x-www-form-urlencoded");
  }

  // Writes a user straight to the store, past the setup and activation routes. With the default
  // empty nonce the user has no pending invitation; a given nonce makes /users/activate/<nonce>
  // its link.
  models::User AddUser(const std::string& email, const std::string& password, const std::string& nonce = "") {
    models::User u;
    u.FirstName = "Ann";
    u.LastName = "Smith";
    u.Email = email;
    u.Password = password;
    u.InviteNonce = nonce;
    return StoreUser(u);
  }

  // Counts the rows of the table that Setup also counts, so 0 here means that the first-run pages
  // are open.
  std::int64_t Users() { return Count("users"); }
};

// A body the setup accepts: both names, an ASCII address and a password of 12 characters equal to
// its confirmation. Tests that expect a 401 send it too, so the refusal cannot come from
// validation.
constexpr char kAdminBody[] =
    R"({"first_name":"Ada","last_name":"Root","email":"ada@example.com",)"
    R"("password":"first-secret","confirmation":"first-secret"})";

TEST_F(SignupPages, FirstRunCreatesTheAdministratorThenCloses) {
  // A fresh console sends the visitor to the first setup page, which is the
  // browser client's entry page.
  auto start = Do("GET", "/");
  // Fatal on failure, since the next request is built from this reply's Location header.
  ASSERT_EQ(start.status, 302);
  auto page = Do("GET", std::string(start.header.Get("Location")));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("id=\"react-root\""));
  for (const char* step : {"/signup/admin/2", "/signup/admin/3"}) EXPECT_EQ(Do("GET", step).status, 200) << step;

  auto created = Do("POST", "/api/v1/setup/admin", "", kAdminBody);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body, HasSubstr("\"email\":\"ada@example.com\""));
  EXPECT_THAT(created.body, HasSubstr("\"admin\":true"));
  // The answer echoes the password as the body sent it; the log never
  // holds it.
  EXPECT_THAT(created.body, HasSubstr("\"password\":\"first-secret\",\"confirmation\":\"first-secret\""));
  // "$2a$" begins a bcrypt hash, so this checks that the answer does not carry the stored hash
  // beside the echoed password.
  EXPECT_THAT(created.body, Not(HasSubstr("$2a$")));
  EXPECT_THAT(log, Not(HasSubstr("first-secret")));
  EXPECT_EQ(Users(), 1);

  // The reply's session is signed in: / moves on past the sign-in page.
  auto home = Do("GET", "/", CookieOf(created));
  EXPECT_EQ(home.status, 302);
  // The same GET / led to the setup page at the start of the test; with a user stored and the
  // session cookie sent, it leads to the clusters instead.
  EXPECT_EQ(home.header.Get("Location"), "/clusters/not_registered");

  // The new administrator can sign in with the chosen password.
  auto signin = Form("/auth", "email=ada@example.com&password=first-secret");
  EXPECT_EQ(signin.status, 302) << signin.body;
  EXPECT_EQ(signin.header.Get("Location"), "/");

  // From now on the setup pages and API are closed, also to a signed-in user.
  for (const char* step : {"/signup/admin/1", "/signup/admin/2", "/signup/admin/3"}) {
    // Setup counts the users on each request and redirects as soon as the count is above 0,
    // whichever of the three steps is asked for.
    auto r = Do("GET", step);
    EXPECT_EQ(r.status, 302) << step;
    EXPECT_EQ(r.header.Get("Location"), "/") << step;
  }
  // A different address and a valid password are used, so neither a duplicate e-mail nor a
  // validation error can explain the refusal. The administrator's cookie shows that being signed
  // in does not reopen the route.
  auto again = Do("POST", "/api/v1/setup/admin", CookieOf(created),
                  R"({"first_name":"Eve","last_name":"X","email":"eve@example.com",)"
                  R"("password":"other-secret","confirmation":"other-secret"})");
  EXPECT_EQ(again.status, 401);
  EXPECT_THAT(again.body, HasSubstr(kLocked));
  EXPECT_EQ(Users(), 1);
}

// The user is written without the setup API, so the lock has to follow from the stored users and
// not from the API having run once.
TEST_F(SignupPages, SetupIsClosedByAUserMadeAnyOtherWay) {
  AddUser("ann@example.com", "secret-1");
  auto r = Do("POST", "/api/v1/setup/admin", "", kAdminBody);
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(r.body, HasSubstr(kLocked));
  EXPECT_EQ(Do("GET", "/signup/admin/1").status, 302);
  EXPECT_EQ(Users(), 1);
}

TEST_F(SignupPages, AdminValidationErrorsCreateNothing) {
  struct Case {
    const char* name;
    // The non-ASCII body is split into two literals after \xb3 because a hex escape takes in every
    // hex digit that follows it, and the next letter, b, is one.
    std::string body;
    // A text expected somewhere in the answer. For the bad address it is "email" with its quotes,
    // which looks for the field's key and leaves the wording open.
    const char* message;
  } cases[] = {
      {"mismatch",
       R"({"first_name":"Ada","last_name":"Root","email":"ada@example.com","password":"a-secret","confirmation":"b-secret"})",
       "does not match confirmation"},
      {"bad email",
       R"({"first_name":"Ada","last_name":"Root","email":"not-an-address","password":"a-secret","confirmation":"a-secret"})",
       "\"email\""},
      {"no names", R"({"email":"ada@example.com","password":"a-secret","confirmation":"a-secret"})", "first_name"},
      {"short password",
       R"({"first_name":"Ada","last_name":"Root","email":"ada@example.com","password":"b","confirmation":"b"})",
       "Password must be at least 8 characters long."},
      // The console's mail does not reach such an address.
      {"email outside ASCII",
       "{\"first_name\":\"Ada\",\"last_name\":\"Root\",\"email\":\"b\xc3\xb3" "b@example.com\",\"password\":"
       "\"a-secret\",\"confirmation\":\"a-secret\"}",
       "Email must be written with ASCII characters only"},
  };
  for (const Case& c : cases) {
    auto r = Do("POST", "/api/v1/setup/admin", "", c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr("\"errors\"")) << c.name;
    EXPECT_THAT(r.body, HasSubstr(c.message)) << c.name << ": " << r.body;
    // Unlike the 201 answer, which echoes the password, a refusal must not repeat it. The text
    // looked for is the password that most of these bodies carry.
    EXPECT_THAT(r.body, Not(HasSubstr("a-secret"))) << c.name;
  }
  // Bodies that do not read fail without creating anything, with a short
  // text that does not quote what was sent.
  struct Bad {
    // The message is matched from the answer's opening brace but without a closing quote, so it
    // may be the start of a longer text, as "invalid JSON body" is for the first case.
    std::string body, message;
  } bad[] = {
      {"{not json", "invalid JSON body"},
      {R"({"first_name":1})", "invalid JSON body: a value in the body has the wrong type"},
      {"{\"first_name\":\"\xff\xfe\"}", "invalid JSON body: the body is not valid JSON (or not valid UTF-8)"},
      {R"({"first_name":"\ud800"})", "invalid JSON body: the body is not valid JSON (or not valid UTF-8)"},
      {R"({"first_name":1e999999})", "invalid JSON body: a number in the body is out of range"},
  };
  // The cases fail at different stages: broken syntax, a number where a text belongs, bytes that
  // are not UTF-8, an escape for half a surrogate pair, and an exponent too large for a double.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    auto r = Do("POST", "/api/v1/setup/admin", "", b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr("{\"error\":\"" + b.message));
    // "json.exception" appears in the JSON library's own exception texts; the other three are
    // pieces of the bodies sent. Finding one would mean that parser detail or input had reached
    // the client.
    for (const char* leak : {"json.exception", "\xff", "ud800", "999999"}) EXPECT_THAT(r.body, Not(HasSubstr(leak)));
  }
  EXPECT_EQ(Do("POST", "/api/v1/setup/admin", "", "email=a@b.c", "application/x-www-form-urlencoded").status, 415);
  // One count covers every failed attempt above, since a user left behind by an earlier one would
  // still be there.
  EXPECT_EQ(Users(), 0);
  // The setup stays open after failed attempts.
  EXPECT_EQ(Do("GET", "/signup/admin/1").status, 200);
}

// The body asks for id 42 and admin false on top of a valid administrator. The request must still
// succeed, with both values ignored and not reported as errors.
TEST_F(SignupPages, AdminCannotChooseItsStoredBookkeeping) {
  auto r = Do("POST", "/api/v1/setup/admin", "",
              R"({"id":42,"admin":false,"first_name":"Ada","last_name":"Root","email":"ada@example.com",)"
              R"("password":"first-secret","confirmation":"first-secret"})");
  ASSERT_EQ(r.status, 201) << r.body;
  models::User u;
  // An error tests true when it holds a failure, so ASSERT_FALSE means that the transaction and
  // the look-up in it went through. The user is found by e-mail because its id is what the test is
  // about.
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::FirstInto(tx, u, "email = ?", {std::string("ada@example.com")}); }));
  EXPECT_TRUE(u.Admin);
  EXPECT_NE(u.ID, 42);
  // An administrator made by the setup chose a password already, so no activation link may be
  // pending for it.
  EXPECT_TRUE(u.InviteNonce.empty());
}

// A step that is not a known number answers the page "400", whatever the
// request's Content-Type; a step that is not a number is logged.
TEST_F(SignupPages, SignupSteps) {
  struct Case {
    // "x" stops the number parser at once and takes the branch that logs. 3, -1 and 0 parse in
    // full, match neither step 1 nor step 2, and reach the final 400 without a log line.
    const char* path;
    const char* logged;  // the error line's text; none for a number
  } cases[] = {{"/signup/x", "the signup step \"x\" is not a number"},
               {"/signup/3", nullptr},
               {"/signup/-1", nullptr},
               {"/signup/0", nullptr}};
  for (const Case& c : cases) {
    // The empty type sends no Content-Type header, as Do adds its JSON default to POST requests
    // alone.
    for (const char* type : {"", "application/json", "text/plain"}) {
      SCOPED_TRACE(std::string(c.path) + " " + type);
      // The log gathers the lines of earlier requests, so without clearing it the error line of
      // "x" would fail the later cases that expect none.
      log.clear();
      auto r = Do("GET", c.path, "", "", type);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_THAT(r.body, HasSubstr("400 &mdash; Bad request"));
      EXPECT_THAT(std::string(r.header.Get("Content-Type")), HasSubstr("text/html"));
      if (c.logged != nullptr) {
        EXPECT_THAT(log, HasSubstr("ERROR"));
        EXPECT_THAT(log, HasSubstr(c.logged));
        // The error line must name the source file that reported it, which here is the handler's.
        EXPECT_THAT(log, HasSubstr("signup.cpp"));
      } else {
        EXPECT_THAT(log, Not(HasSubstr("ERROR")));
      }
    }
  }
}

// What the page of an invitation link that no longer works says.
constexpr const char* kInvitationGone = "The link was used already or has expired.";

TEST_F(SignupPages, ActivationSetsThePasswordAndSignsIn) {
  AddUser("admin@example.com", "admin-secret");
  models::User invited = AddUser("bob@example.com", "unused-secret", std::string(64, 'a'));
  const std::string link = "/users/activate/" + invited.InviteNonce;

  auto form = Do("GET", link);
  ASSERT_EQ(form.status, 200) << form.body;
  // The page has to carry the nonce as a form value, because UsersActivate reads it from the
  // posted form and not from the path.
  EXPECT_THAT(form.body, HasSubstr("value=\"" + invited.InviteNonce + "\""));
  EXPECT_THAT(form.body, HasSubstr("action=\"/users/activate\""));

  // A confirmation that does not match shows the form again and stores nothing.
  auto mismatch = Form("/users/activate", "invite_nonce=" + invited.InviteNonce +
                                              "&password=new-secret-1&password_confirmation=other-secret");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_THAT(mismatch.body, HasSubstr("does not match confirmation"));
  EXPECT_THAT(mismatch.body, HasSubstr("value=\"" + invited.InviteNonce + "\""));
  // UsersActivate takes the nonce before it validates the password. Finding the nonce still stored
  // shows that the taking does not outlast a 400, so a typing mistake does not use up the link.
  EXPECT_EQ(Reload(invited).InviteNonce, invited.InviteNonce);
  // With password_confirmation empty the handler falls back to "confirmation", which is absent
  // here too. Both sides are then empty and match, so it is the blank-password rule that must
  // refuse.
  auto empty = Form("/users/activate", "invite_nonce=" + invited.InviteNonce + "&password=&password_confirmation=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(empty.body, HasSubstr("Password can not be blank."));
  auto short_one = Form("/users/activate", "invite_nonce=" + invited.InviteNonce + "&password=a&password_confirmation=a");
  EXPECT_EQ(short_one.status, 400);
  EXPECT_THAT(short_one.body, HasSubstr("Password must be at least 8 characters long."));
  // The invited user's first hash is compared with the row as read again, after all three refused
  // posts.
  EXPECT_EQ(Reload(invited).Hash, invited.Hash);

  // Posts the link for the fourth time. It can succeed only if none of the three refusals above
  // consumed the nonce.
  auto done = Form("/users/activate", "invite_nonce=" + invited.InviteNonce +
                                          "&password=new-secret-1&password_confirmation=new-secret-1");
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.header.Get("Location"), "/");
  EXPECT_EQ(Do("GET", "/", CookieOf(done)).header.Get("Location"), "/clusters/not_registered");
  EXPECT_TRUE(Reload(invited).InviteNonce.empty());
  // POST /auth answers 302 for a good sign-in and 401 for a refused one, so the status alone tells
  // whether the new password was stored.
  EXPECT_EQ(Form("/auth", "email=bob@example.com&password=new-secret-1").status, 302);
  EXPECT_THAT(log, Not(HasSubstr("new-secret-1")));

  // The link is used up: its page says so and what to do instead, still
  // with 404; asked as JSON, the answer is the plain not-found one.
  auto used = Do("GET", link);
  EXPECT_EQ(used.status, 404);
  EXPECT_THAT(used.body, HasSubstr(kInvitationGone));
  EXPECT_THAT(used.body, HasSubstr("ask an administrator of this console for a new link"));
  EXPECT_THAT(used.body, Not(HasSubstr("There is nothing at this address.")));
  // The Content-Type sent with the GET selects the form of the error. The JSON answer is compared
  // whole, so the invitation text cannot slip into it.
  auto used_json = Do("GET", link, "", "", "application/json");
  EXPECT_EQ(used_json.status, 404);
  EXPECT_EQ(used_json.body, R"({"error":"Not Found"})");
  // The post must be refused like the page, or someone keeping the old form open could set the
  // password a second time.
  auto again = Form("/users/activate", "invite_nonce=" + invited.InviteNonce +
                                           "&password=x-secret-2&password_confirmation=x-secret-2");
  EXPECT_EQ(again.status, 404);
  EXPECT_THAT(again.body, HasSubstr(kInvitationGone));
}

// The age of a link is measured from the user's updated_at, so the test moves that column back and
// does not wait.
TEST_F(SignupPages, ActivationLinksExpireLikeResetLinks) {
  AddUser("admin@example.com", "admin-secret");
  models::User invited = AddUser("bob@example.com", "unused-secret", std::string(64, 'b'));
  const std::string post = "invite_nonce=" + invited.InviteNonce + "&password=new-secret-1&password_confirmation=new-secret-1";
  // Writes updated_at with plain SQL to set a chosen age. A failed ASSERT inside the lambda
  // returns from the lambda alone: it marks the test as failed, but the lines after the call still
  // run.
  auto age = [&](std::chrono::hours h) {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      return tx.Exec("UPDATE users SET updated_at = ? WHERE id = ?", {models::Now() - h, invited.ID});
    }));
  };
  // 71 and 73 hours lie on either side of a 72-hour limit. The first must still show the form,
  // which proves that the later 404 comes from age and not from a bad nonce.
  age(std::chrono::hours(71));
  EXPECT_EQ(Do("GET", "/users/activate/" + invited.InviteNonce).status, 200);
  age(std::chrono::hours(73));
  auto expired = Do("GET", "/users/activate/" + invited.InviteNonce);
  EXPECT_EQ(expired.status, 404);
  EXPECT_THAT(expired.body, HasSubstr(kInvitationGone));
  // The limit has to hold for the post as well as for the page, since a form opened in time can be
  // sent late.
  EXPECT_EQ(Form("/users/activate", post).status, 404);
  EXPECT_EQ(Reload(invited).Hash, invited.Hash);
  // Tries the password that the expired post carried; 401 confirms that it was not stored.
  EXPECT_EQ(Form("/auth", "email=bob@example.com&password=new-secret-1").status, 401);
}

TEST_F(SignupPages, ActivationWithoutAValidTokenChangesNothing) {
  models::User plain = AddUser("ann@example.com", "secret-1");  // no pending invitation
  EXPECT_EQ(Do("GET", "/users/activate/").status, 404);
  EXPECT_EQ(Do("GET", "/users/activate/unknown").status, 404);
  // The stored user's own nonce is empty, so an empty or absent invite_nonce must not be matched
  // against it. Otherwise these posts would set a password for a user who was not invited.
  for (const char* form : {"invite_nonce=&password=evil-secret&password_confirmation=evil-secret",
                           "password=evil-secret&password_confirmation=evil-secret",
                           "invite_nonce=unknown&password=evil-secret&password_confirmation=evil-secret"}) {
    EXPECT_EQ(Form("/users/activate", form).status, 404) << form;
  }
  EXPECT_EQ(Reload(plain).Hash, plain.Hash);
  // The original password still signs in, which checks the unchanged hash from the outside.
  EXPECT_EQ(Form("/auth", "email=ann@example.com&password=secret-1").status, 302);
}

}  // namespace
}  // namespace actions

namespace actions {
namespace {

// Records the cluster administrators it is asked to create; the cluster
// has no user of its own; every other call fails.
class RecordingAuth : public testing::UnexpectedAuthClient {
 public:
  // Reports every name as unknown, so code that looks before it creates goes on to the creating
  // call.
  base::Result<metamaster::MetaUser> User(std::string_view) override {
    return base::Fail(metamaster::ErrUnableToFindUser);
  }
  // Keeps name and password in the order of the calls and reports success, so a test can check
  // both how often and with what it was called.
  base::Error AddGlobalAdmin(std::string_view user, std::string_view password) override {
    std::lock_guard<std::mutex> lock(mu);
    admins.emplace_back(user, password);
    return {};
  }
  // Keeps the name and drops the hash; the tests ask only whether console users were sent to the
  // cluster.
  base::Error AddUserWithHash(std::string_view user, std::string_view) override {
    std::lock_guard<std::mutex> lock(mu);
    users.emplace_back(user);
    return {};
  }
  // Returns a copy made under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> AddedUsers() {
    std::lock_guard<std::mutex> lock(mu);
    return users;
  }
  // Guards both lists, which are filled by the thread serving a request and read by the test's
  // thread. Code that reads admins directly has to lock it first.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> admins;
  std::vector<std::string> users;  // console users added to the cluster
};

// Adds a single cluster, number 1, to the served application. Any other number in a request
// therefore stands for a cluster that is not known.
class SetupClusters : public SignupPages {
 protected:
  void SetUp() override {
    SignupPages::SetUp();
    auth = std::make_shared<RecordingAuth>();
    // metamaster::M is a global that the running application reads. It is filled after the server
    // is up but before the test body sends its first request.
    metamaster::M = std::make_shared<metamaster::Service>();
    // The fixture and the client share the same recorder, which lets a test read what a request
    // caused. The other three arguments are null, so the tests rely on calls that the auth client
    // serves.
    metamaster::M->Put(1, std::make_shared<metamaster::Client>(nullptr, auth, nullptr, nullptr));
  }
  void TearDown() override {
    SignupPages::TearDown();
    // The global outlives the fixture, so without the reset a later test in this process would
    // find cluster 1 and this test's recorder. The base teardown comes first, in reverse of SetUp.
    metamaster::M.reset();
  }
  std::shared_ptr<RecordingAuth> auth;
};

TEST_F(SetupClusters, ClusterUserIsCreatedOnTheNamedClusterOnly) {
  auto ok = Do("POST", "/api/v1/setup/cluster_user", "",
               R"({"cluster_id":"1","username":"root","password":"cluster-secret"})");
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_TRUE(ok.body.empty());
  {
    // The inner braces free mu before the next request. If the test held it while waiting for a
    // reply, a handler that called the recorder would block and neither side could go on.
    std::lock_guard<std::mutex> lock(auth->mu);
    ASSERT_EQ(auth->admins.size(), 1u);
    EXPECT_EQ(auth->admins[0].first, "root");
    EXPECT_EQ(auth->admins[0].second, "cluster-secret");
  }
  EXPECT_THAT(log, Not(HasSubstr("cluster-secret")));

  // Cluster 1 by no other spelling than its own, as links and registration
  // take it.
  for (const char* id : {"01", "+1", "1 ", "x", ""}) {
    auto bad = Do("POST", "/api/v1/setup/cluster_user", "",
                  std::string(R"({"cluster_id":")") + id + R"(","username":"root","password":"cluster-secret"})");
    // "01", "+1" and "1 " would all become 1 under a lenient number parser and reach the real
    // cluster; they must get the same 400 as "x" and the empty text.
    EXPECT_EQ(bad.status, 400) << id << ": " << bad.body;
    EXPECT_THAT(bad.body, HasSubstr("\"error\"")) << id;
  }
  // Both are properly written numbers without a cluster behind them. The test accepts any error
  // status here and insists only on an error body.
  for (const char* id : {"-1", "2"}) {
    auto bad = Do("POST", "/api/v1/setup/cluster_user", "",
                  std::string(R"({"cluster_id":")") + id + R"(","username":"root","password":"cluster-secret"})");
    EXPECT_GE(bad.status, 400) << id;
    EXPECT_THAT(bad.body, HasSubstr("\"error\"")) << id;
  }
  // The cluster user's password follows the console's rule.
  struct {
    // The lengths sit around the rule of 8 to 72: none, 5 and 73 characters. 73 is one byte past
    // the 72 that bcrypt takes in.
    std::string password, message;
  } weak[] = {{"", "Password can not be blank."},
              {"short", "Password must be at least 8 characters long."},
              {std::string(73, 'p'), "Password must be at most 72 bytes long"}};
  for (const auto& w : weak) {
    auto bad = Do("POST", "/api/v1/setup/cluster_user", "",
                  R"({"cluster_id":"1","username":"root","password":")" + w.password + "\"}");
    EXPECT_EQ(bad.status, 400) << w.password;
    EXPECT_THAT(bad.body, HasSubstr(R"({"errors":{"password":[")" + w.message)) << bad.body;
  }
  // The cluster user's name is held to the console's length of names.
  auto long_name = Do("POST", "/api/v1/setup/cluster_user", "",
                      R"({"cluster_id":"1","username":")" + std::string(256, 'u') + R"(","password":"cluster-secret"})");
  // 256 is one character over the limit of 255. The body is compared whole, so the valid password
  // beside it must not be reported.
  EXPECT_EQ(long_name.status, 400);
  EXPECT_EQ(long_name.body, R"({"errors":{"username":["Username must be at most 255 characters long."]}})");
  std::lock_guard<std::mutex> lock(auth->mu);
  // The single entry is still the one from the first request, so none of the refused requests
  // reached the cluster.
  EXPECT_EQ(auth->admins.size(), 1u);
}

TEST_F(SetupClusters, ClusterNameIsStoredOnItsRow) {
  models::Product p;
  p.ClusterID = "1";
  p.NodeID = "node-1";
  p.Name = "kestrodb-meta";
  // The row must be stored before the request, as the route updates an existing cluster; number 5
  // below has no row and gets 404.
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, p); }));

  // Nobody is signed in: the body names the cluster and changes nothing else.
  auto r = Do("POST", "/api/v1/setup/clusters/1", "",
              R"({"display_name":"prod","id":99,"cluster_id":"7","node_id":"n9","host":"http://impostor:8091",)"
              R"("admin_url":"http://impostor","name":"other","version":"9"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.body, HasSubstr("\"display_name\":\"prod\""));
  EXPECT_THAT(r.body, Not(HasSubstr("impostor")));
  // Reload overwrites p with the stored row, so the earlier values are copied first to have
  // something to compare with.
  const models::Product before = p;
  EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Reload(tx, p); }));
  EXPECT_EQ(p.DisplayName, "prod");
  // The body said "7" while the path said 1. The row keeps "1", so the path decides which cluster
  // is meant and the body cannot renumber it.
  EXPECT_EQ(p.ClusterID, "1");
  EXPECT_EQ(p.NodeID, before.NodeID);
  EXPECT_EQ(p.Host, before.Host);
  EXPECT_EQ(p.AdminURL, before.AdminURL);
  EXPECT_EQ(p.Name, before.Name);
  EXPECT_EQ(p.Version, before.Version);

  EXPECT_EQ(Do("POST", "/api/v1/setup/clusters/5", "", R"({"display_name":"x"})").status, 404);

  // Once the administrator exists, both routes are closed.
  ASSERT_EQ(Do("POST", "/api/v1/setup/admin", "", kAdminBody).status, 201);
  for (const char* path : {"/api/v1/setup/clusters/1", "/api/v1/setup/cluster_user"}) {
    // One body serves both routes, each finding its own fields in it. The password "p" is too
    // short for the cluster user, so a 401 in place of a 400 shows that the lock is checked before
    // the values.
    auto locked = Do("POST", path, "", R"({"cluster_id":"1","username":"u","password":"p","display_name":"y"})");
    EXPECT_EQ(locked.status, 401) << path;
    EXPECT_THAT(locked.body, HasSubstr(kLocked)) << path;
  }
  std::lock_guard<std::mutex> lock(auth->mu);
  // Creating the console's administrator did not add one to the cluster, and neither did the
  // locked cluster_user request.
  EXPECT_TRUE(auth->admins.empty());
}

// A first administrator whose cluster link is refused is not kept: no
// user, no link, no session, and the first run can be done again. Neither
// one is sent to the clusters.
TEST_F(SetupClusters, RefusedAdministratorLeavesNothingAndCanBeRepeated) {
  // The cluster named in the links is stored, so the refusal below points at the empty
  // cluster_user and not at an unknown cluster.
  models::Product p;
  p.ClusterID = "1";
  p.NodeID = "node-1";
  p.Name = "kestrodb-meta";
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, p); }));
  constexpr char kRefused[] =
      R"({"first_name":"Eve","last_name":"Root","email":"eve@example.com","password":"first-secret",)"
      R"("confirmation":"first-secret","cluster_links":[{"cluster_id":"1","cluster_user":""}]})";
  auto refused = Do("POST", "/api/v1/setup/admin", "", kRefused);
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("\"errors\""));
  // A session cookie here would belong to a user who does not exist, since the user's row is gone
  // with the refused request.
  EXPECT_EQ(CookieOf(refused), "");
  EXPECT_EQ(Users(), 0);
  // User and link are counted separately, because a leftover of either kind would show that the
  // request was undone only in part.
  EXPECT_EQ(Count("user_cluster_links"), 0);
  EXPECT_EQ(Do("GET", "/signup/admin/1").status, 200);

  constexpr char kAccepted[] =
      R"({"first_name":"Ada","last_name":"Root","email":"ada@example.com","password":"first-secret",)"
      R"("confirmation":"first-secret","cluster_links":[{"cluster_id":"1","cluster_user":"root"}]})";
  auto made = Do("POST", "/api/v1/setup/admin", "", kAccepted);
  // The same route now succeeds with a cluster_user filled in, which proves that the refused
  // attempt did not close the setup.
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Users(), 1);
  EXPECT_EQ(Count("user_cluster_links"), 1);
  // The link to "root" is stored in the console alone: AddUserWithHash was not called for either
  // administrator.
  EXPECT_EQ(auth->AddedUsers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace actions
