/*
 * Pins the wording of the fixed meta error values and checks how they compare. A table pairs each
 * value with its text, then a few direct checks show that errors built at run time are not taken
 * for the fixed ones.
 */
#include "kestrodb/services/meta/errors.h"

#include <gtest/gtest.h>

#include "kestrodb/errors.h"

namespace kestrodb::services::meta {
namespace {

TEST(MetaErrors, TextsAndIdentity) {
  const std::pair<const base::Error*, std::string_view> cases[] = {
      {&ErrServiceUnavailable, "meta service unavailable"},
      {&ErrStoreClosed, "raft store already closed"},
      {&ErrDatabaseNameRequired, "database name required"},
      {&ErrRetentionPolicyNotFound, "retention policy not found"},
      {&ErrRetentionPolicyNameExists, "retention policy name already exists"},
      {&ErrRetentionPolicyDurationTooLow, "retention policy duration must be at least 1h0m0s"},
      {&ErrRetentionPolicyConflict, "retention policy conflicts with an existing policy"},
      {&ErrReplicationFactorTooLow, "replication factor must be greater than 0"},
      {&ErrUserNotFound, "user not found"},
      {&ErrAuthenticate, "authentication failed"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err->Text(), text);
    // Dereferencing compares the error values themselves, not the table's pointers, so the error
    // type's own operator== runs.
    EXPECT_TRUE(*err == *err);
  }
  // The fixed value and the formatted one are different values.
  base::Error formatted = kestrodb::ErrRetentionPolicyNotFound("");
  EXPECT_FALSE(formatted == ErrRetentionPolicyNotFound);
  EXPECT_FALSE(formatted.Is(ErrRetentionPolicyNotFound));
  // A newly made error does not equal the fixed value, so code that wants a match must return the
  // shared constant.
  EXPECT_FALSE(ErrDatabaseExists == base::Error::New("database already exists"));
}

}  // namespace
}  // namespace kestrodb::services::meta
