/*
 * Checks that cluster errors do not match database errors of the same text, that Is still finds a
 * value through a wrapper, and that the announcement messages keep their exact wording, including
 * the quotes around the field names.
 */
#include "dravenite/meta/errors.h"

#include <gtest/gtest.h>

#include "kestrodb/services/meta/errors.h"

namespace {

namespace dm = dravenite::meta;
namespace km = kestrodb::services::meta;

TEST(ErrorsTest, SameTextDifferentValue) {
  EXPECT_EQ(dm::ErrUserNotFound.Text(), km::ErrUserNotFound.Text());
  EXPECT_FALSE(dm::ErrUserNotFound == km::ErrUserNotFound);
  EXPECT_FALSE(dm::ErrUserNotFound.Is(km::ErrUserNotFound));
  EXPECT_FALSE(dm::ErrUserExists.Is(km::ErrUserExists));
  EXPECT_TRUE(base::Error::Wrap(dm::ErrUserNotFound, "ctx").Is(dm::ErrUserNotFound));
}

TEST(ErrorsTest, AnnouncementTexts) {
  EXPECT_EQ(dm::ErrAnnouncementAddress.Text(), R"(announcement must have non-empty "addr" field)");
  EXPECT_EQ(dm::ErrAnnouncementNodeType.Text(),
            R"(announcement must have non-empty "nodeType" field)");
}

}  // namespace
