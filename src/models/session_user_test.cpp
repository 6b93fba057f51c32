/*
 * Checks the combined user and session look-up against a real store, once per dialect. SetUp
 * migrates the store, creates two users and ends one session; the table of cases then pairs user
 * IDs with session IDs and compares both halves of each answer.
 */
#include "models/session_user.h"

#include <gtest/gtest.h>

#include <chrono>

#include "models/ended_session.h"
#include "models/store_test_util.h"

namespace models {
namespace {

class SessionUserTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns only from that function, so it has
    // to be tested for here before the store is used.
    if (IsSkipped() || HasFailure()) return;
    Migrate();
    if (HasFailure()) return;
    // Two users, so that the look-up has to pick the one named.
    for (const char* email : {"ann@example.com", "bob@example.com"}) {
      User u;
      u.FirstName = "Ann";
      u.LastName = "Lee";
      u.Email = email;
      u.Password = u.PasswordConfirmation = "secret-12";
      InTx([&](Tx& tx) {
        auto [verrs, err] = CreateUser(tx, u);
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(verrs.HasAny()) << verrs.String();
      });
      // Stored after CreateUser, so the test can compare against the ID and Hash the user has by
      // then.
      users_.push_back(u);
    }
    InTx([&](Tx& tx) {
      ASSERT_FALSE(EndSession(tx, "ended-id", Now(), std::chrono::hours(1)));
    });
  }

  std::vector<User> users_;
};

TEST_P(SessionUserTest, FindsTheUserByIDAndTellsWhetherTheSessionWasSignedOut) {
  struct Case {
    std::string name;
    Value id;
    std::string session_id;
    bool found;
    bool ended;
  };
  const User& bob = users_[1];
  // The ended session is paired with a missing user too: no row comes back then, whatever the
  // subquery counts. An empty session ID counts as not signed out.
  const std::vector<Case> cases = {
      {"live session", Value(bob.ID), "live-id", true, false},
      {"signed-out session", Value(bob.ID), "ended-id", true, true},
      {"id as the session's text", Value(std::to_string(bob.ID)), "ended-id", true, true},
      {"no session ID", Value(bob.ID), "", true, false},
      {"unknown user", Value(bob.ID + 100), "ended-id", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = db().Transaction(
        [&](Tx& tx) {
          auto got = FindSessionUser(tx, c.id, c.session_id);
          if (!c.found) {
            // ASSERT macros return without a value, which this lambda's base::Error result rules
            // out; hence EXPECT with an explicit return before got is read.
            EXPECT_FALSE(got.has_value());
            if (!got) {
              EXPECT_TRUE(got.error().Is(kErrNoRows)) << got.error().Text();
            }
            return base::Error();
          }
          EXPECT_TRUE(got.has_value()) << got.error().Text();
          if (!got) return base::Error();
          EXPECT_EQ(got->session_ended, c.ended);
          // Bob is the second user created, so a query that ignored the id and took the lowest
          // would fail here.
          EXPECT_EQ(got->user.ID, bob.ID);
          EXPECT_EQ(got->user.Email, bob.Email);
          EXPECT_EQ(got->user.Hash, bob.Hash);
          EXPECT_FALSE(got->user.Admin);
          return base::Error();
        },
        TxScope::kFromFirstWrite);
    EXPECT_FALSE(err) << err.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SessionUserTest, KQ_ALL_DIALECTS, testing::DialectParamName);

}  // namespace
}  // namespace models
