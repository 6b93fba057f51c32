/*
 * Checks two common errno texts, including their lowered first letter, against the platform's
 * English wording.
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(ErrnoText, TheSystemTextStartingSmall) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace base
