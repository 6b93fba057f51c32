/*
 * Checks CleanPath with two tables: names that must come back in canonical form, and names that
 * must be refused with ErrPathRefused in the error chain.
 */
#include "boxes/path.h"

#include <string>

#include <gtest/gtest.h>

namespace boxes {
namespace {

// Besides plain names, the cases cover repeated slashes, "." segments, trailing slashes and the
// empty result for the box folder itself.
TEST(CleanPathTest, AcceptsNamesInsideTheBox) {
  struct Case {
    std::string in;
    bool rooted;
    std::string want;
  } cases[] = {
      {"defaults.package.toml", false, "defaults.package.toml"},
      {"javascripts/jquery.js", false, "javascripts/jquery.js"},
      {"./a//b/./c", false, "a/b/c"},
      {"a/b/", false, "a/b"},
      {"", false, ""},
      {"/", true, ""},
      {"/javascripts/jquery.js", true, "javascripts/jquery.js"},
      {"//generated/app.js", true, "generated/app.js"},
      {"..name/x..", false, "..name/x.."},  // dots inside a name are fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanPath(c.in, c.rooted);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Most cases set `rooted`, which shows that allowing a leading "/" relaxes none of the other
// checks. The NUL case passes its length, 10, because the text would otherwise end at "a.txt" and
// be accepted.
TEST(CleanPathTest, RefusesNamesThatLeaveTheBox) {
  struct Case {
    std::string in;
    bool rooted;
  } cases[] = {
      {"/etc/passwd", false},
      {"../config/database.yml", false},
      {"a/../../b", false},
      {"a/..", false},
      {"/../secret", true},
      {"..", true},
      {"%2e%2e/secret", true},
      {"%2E%2E%2Fsecret", true},
      {"a%2f..%2f..", true},
      {"..%5csecret", true},
      {"a\\..\\b", true},
      {std::string("a.txt\0.png", 10), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanPath(c.in, c.rooted);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(got.error().Is(ErrPathRefused()));
  }
}

}  // namespace
}  // namespace boxes
