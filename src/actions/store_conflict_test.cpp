// A request whose every run the store server ends in a conflict, through the
// application router on the server stores: once the runs again that the
// settings allow are spent, it is answered 503 with Retry-After, in either
// form, and nothing of it is kept. The server is made to end every
// transaction that writes a link, as it ends a deadlock's victim: a trigger
// that fails with the server's own deadlock error (PostgreSQL 40P01,
// MySQL/MariaDB 1213). (SQLite has no such error; the store-transaction
// middleware's tests cover the same answer there.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/app_test_util.h"
#include "actions/ctx/error_handler.h"
#include "models/conflict.h"
#include "models/store_test_util.h"
#include "web/testing.h"

namespace actions {
namespace {

using ::testing::HasSubstr;

class EndedInConflict : public testing::AppOnLoopbackOf<::testing::TestWithParam<models::Dialect>> {
 protected:
  void SetUp() override {
    OpenStore(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    saved_ = models::CurrentConflictRetry();
    models::SetConflictRetry({2, 0});
  }
  void TearDown() override {
    models::SetConflictRetry(saved_);
    testing::AppOnLoopbackOf<::testing::TestWithParam<models::Dialect>>::TearDown();
  }

  void Exec(const std::vector<std::string>& statements) {
    for (const auto& sql : statements) ASSERT_FALSE(store.db().ExecOutsideTransaction(sql)) << sql;
  }

  // From now on every write of a link is ended as a deadlock's victim.
  void EndLinkWrites() {
    if (GetParam() == models::Dialect::kPostgres) {
      Exec({"CREATE OR REPLACE FUNCTION end_as_victim() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RAISE EXCEPTION 'deadlock detected' USING ERRCODE = 'deadlock_detected'; END$$",
            "CREATE TRIGGER end_link_writes BEFORE INSERT OR UPDATE ON user_cluster_links "
            "FOR EACH ROW EXECUTE FUNCTION end_as_victim()"});
      return;
    }
    Exec({"CREATE TRIGGER end_link_writes BEFORE INSERT ON user_cluster_links FOR EACH ROW "
          "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
          "MESSAGE_TEXT = 'Deadlock found when trying to get lock; try restarting transaction'"});
  }

  models::ConflictRetry saved_;
};

TEST_P(EndedInConflict, SpentRunsAnswer503WithRetryAfter) {
  models::User u;
  u.FirstName = "Ann";
  u.LastName = "Smith";
  u.Email = "ann@example.com";
  u.Password = "s3cret-pass";
  u.Admin = true;
  u = StoreUser(u);
  AddProduct("7");
  auto in = Send("POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "email=ann%40example.com&password=s3cret-pass");
  ASSERT_EQ(in.status, 302) << in.body;
  const std::string cookie = CookieOf(in);
  const std::string link = R"({"user_id":)" + std::to_string(u.ID) + R"(,"cluster_id":"7","cluster_user":"ops"})";

  ASSERT_NO_FATAL_FAILURE(EndLinkWrites());
  log.clear();
  auto json = Send("POST", "/api/int/v1/clusters/7/user_links", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                   link);
  EXPECT_EQ(json.status, 503) << json.body;
  EXPECT_EQ(json.header.Get("Retry-After"), "1");
  EXPECT_EQ(json.body, R"({"error":")" + std::string(ctx::kStoreConflict) + R"("})");
  EXPECT_THAT(log, HasSubstr("running the request again (2 of 2)"));
  EXPECT_THAT(log, HasSubstr("answered 503"));
  EXPECT_EQ(Count("user_cluster_links"), 0);

}

INSTANTIATE_TEST_SUITE_P(Stores, EndedInConflict,
                         ::testing::Values(models::Dialect::kPostgres, models::Dialect::kMySQL),
                         models::testing::DialectParamName);

}  // namespace
}  // namespace actions
