#include "models/store_errors.h"

#include <gtest/gtest.h>

#include "models/mapper.h"
#include "models/store_test_util.h"
#include "models/user.h"

namespace models {
namespace {

class StoreErrorsTest : public testing::StoreTest {};

// A second row with a taken e-mail address, written past the uniqueness
// check (as a concurrent request does), is refused by the unique index on
// every store, and that refusal reads as the check's own message; any other
// outcome reads as nothing.
TEST_P(StoreErrorsTest, AUniqueIndexRefusalIsTheTakenMessage) {
  Migrate();
  auto user = [] {
    User u;
    u.FirstName = "Ann";
    u.LastName = "Lee";
    u.Email = "ann@example.com";
    return u;
  };
  InTx([&](Tx& tx) {
    User first = user();
    ASSERT_FALSE(Create(tx, first));
  });
  base::Error dup = db().Transaction([&](Tx& tx) {
    User second = user();
    return Create(tx, second);
  });
  ASSERT_TRUE(dup);
  EXPECT_EQ(TakenErrors(dup, "Email").String(), R"({"errors":{"email":["Email has already been taken."]}})");
  EXPECT_FALSE(TakenErrors(base::Error::WithCause("down", kErrStore), "Email").HasAny());
  EXPECT_FALSE(TakenErrors(base::Error(), "Email").HasAny());
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreErrorsTest, KQ_ALL_DIALECTS, testing::DialectParamName);

}  // namespace
}  // namespace models
