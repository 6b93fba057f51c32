/*
 * Pins the texts of the root package's errors and the difference between its fixed values and the
 * ones built per call.
 */
#include "kestrodb/errors.h"

#include <gtest/gtest.h>

namespace kestrodb {
namespace {

TEST(RootErrors, FormattedErrorsCarryTheNameAndAreNewValues) {
  EXPECT_EQ(ErrDatabaseNotFound("db").Text(), "database not found: db");
  // An empty name is accepted and leaves the space after the colon in place.
  EXPECT_EQ(ErrDatabaseNotFound("").Text(), "database not found: ");
  EXPECT_EQ(ErrRetentionPolicyNotFound("rp").Text(), "retention policy not found: rp");
  base::Error a = ErrRetentionPolicyNotFound("rp");
  base::Error b = ErrRetentionPolicyNotFound("rp");
  EXPECT_EQ(a.Text(), b.Text());
  // Equal text does not make two errors equal, so callers must recognise these by their text.
  EXPECT_FALSE(a == b);
}

TEST(RootErrors, FixedValues) {
  EXPECT_EQ(ErrFieldsRequired.Text(), "fields required");
  EXPECT_EQ(ErrFieldTypeConflict.Text(), "field type conflict");
  const std::string notice = ErrUpgradeEngine.Text();
  const std::string stars(67, '*');
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the notice begins with this text.
  EXPECT_EQ(notice.rfind("\n\n" + stars + "\n" + std::string(17, ' ') +
                             "UNSUPPORTED SHARD FORMAT DETECTED\n\nAs of version 0.11",
                         0),
            0u);
  EXPECT_TRUE(notice.ends_with("\n" + stars + "\n\n"));
  EXPECT_NE(notice.find("\nkestro_tsm tool to convert non-tsm shards.\n\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrodb
