// A store that refuses to commit, through the application router: the
// handler's answer (status, cookie, body) is held until the commit and is
// dropped when the commit fails, for the first-run administrator and for a
// creation through the internal API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/app_test_util.h"
#include "models/store_test_util.h"
#include "web/testing.h"

namespace actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAdmin[] =
    R"({"first_name":"Ada","last_name":"Admin","email":"ada@example.com","password":"correct horse",)"
    R"("confirmation":"correct horse"})";
constexpr char kStoreFailure[] = R"({"error":"Internal Server Error"})";

// The application router over a fresh store of the parameter's dialect. The
// store can be made to refuse every commit of a transaction that inserted
// into a table: a deferred check that fails only when the transaction
// commits (SQLite: a deferred foreign key; PostgreSQL: a deferred constraint
// trigger). MySQL has no deferred checks.
class RefusedCommit : public testing::AppOnLoopbackOf<::testing::TestWithParam<models::Dialect>> {
 protected:
  void SetUp() override {
    OpenStore(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
  }

  void Exec(const std::vector<std::string>& statements) {
    for (const auto& sql : statements) ASSERT_FALSE(store.db().ExecOutsideTransaction(sql)) << sql;
  }

  // From now on a transaction that inserts into `table` fails to commit.
  void RefuseCommitsInserting(const std::string& table) {
    if (GetParam() == models::Dialect::kSQLite) {
      // The one session that writes checks foreign keys from now on (until
      // it is replaced, as it is after a failed commit).
      Exec({"PRAGMA foreign_keys = ON",
            "CREATE TABLE IF NOT EXISTS refusal_gate (id INTEGER PRIMARY KEY)",
            "CREATE TABLE IF NOT EXISTS refusals (gate INTEGER REFERENCES refusal_gate(id) DEFERRABLE INITIALLY DEFERRED)",
            "CREATE TRIGGER refuse_" + table + " AFTER INSERT ON " + table +
                " BEGIN INSERT INTO refusals VALUES (1); END"});
      return;
    }
    Exec({"CREATE OR REPLACE FUNCTION refuse_commit() RETURNS trigger LANGUAGE plpgsql AS "
          "$$BEGIN RAISE EXCEPTION 'this store refuses the commit'; END$$",
          "CREATE CONSTRAINT TRIGGER refuse_" + table + " AFTER INSERT ON " + table +
              " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_commit()"});
  }
  void AcceptCommits(const std::string& table) {
    Exec({GetParam() == models::Dialect::kSQLite ? "DROP TRIGGER refuse_" + table
                                                  : "DROP TRIGGER refuse_" + table + " ON " + table});
  }

  // The refused answer: the store's failure alone, as JSON, with the
  // headers of the middleware in front of the handler and none of the
  // handler's.
  void ExpectStoreFailureOnly(const web::testing::Reply& r) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, kStoreFailure);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(r.header.Has("Set-Cookie")) << r.header.Get("Set-Cookie");
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
  }
};

TEST_P(RefusedCommit, FirstAdministratorIsNotAnnouncedNorSignedIn) {
  ASSERT_NO_FATAL_FAILURE(RefuseCommitsInserting("users"));
  const testing::Headers json = {{"Content-Type", "application/json"}};
  auto refused = Send("POST", "/api/v1/setup/admin", json, kAdmin);
  ExpectStoreFailureOnly(refused);
  EXPECT_THAT(refused.body, Not(HasSubstr("ada@example.com")));
  EXPECT_EQ(Count("users"), 0);
  EXPECT_THAT(log, HasSubstr("actions/api/v1/setup.AdminCreate (POST /api/v1/setup/admin) answered 500"));

  // The setup is still open: once the store commits, the same request
  // creates the administrator and signs it in.
  ASSERT_NO_FATAL_FAILURE(AcceptCommits("users"));
  auto made = Send("POST", "/api/v1/setup/admin", json, kAdmin);
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_THAT(std::string(made.header.Get("Set-Cookie")), HasSubstr("_reverb_session="));
  EXPECT_EQ(Count("users"), 1);
}

TEST_P(RefusedCommit, InternalAPICreationIsNotAnnounced) {
  models::User u;
  u.FirstName = "Ann";
  u.LastName = "Smith";
  u.Email = "ann@example.com";
  u.Password = "s3cret-pass";
  u.Admin = true;  // may tag an explorer with any cluster
  StoreUser(u);
  auto in = Send("POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "email=ann%40example.com&password=s3cret-pass");
  ASSERT_EQ(in.status, 302) << in.body;
  const testing::Headers signed_in = {{"Cookie", CookieOf(in)}, {"Content-Type", "application/json"}};
  const std::string explorer = R"({"cluster_id":"1","name":"mine","data":"{\"panels\":[]}"})";

  ASSERT_NO_FATAL_FAILURE(RefuseCommitsInserting("explorers"));
  auto refused = Send("POST", "/api/int/v1/explorers", signed_in, explorer);
  ExpectStoreFailureOnly(refused);
  EXPECT_THAT(refused.body, Not(HasSubstr("mine")));
  EXPECT_EQ(Count("explorers"), 0);

  ASSERT_NO_FATAL_FAILURE(AcceptCommits("explorers"));
  auto made = Send("POST", "/api/int/v1/explorers", signed_in, explorer);
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Count("explorers"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, RefusedCommit,
                         ::testing::Values(models::Dialect::kSQLite, models::Dialect::kPostgres),
                         models::testing::DialectParamName);

}  // namespace
}  // namespace actions
