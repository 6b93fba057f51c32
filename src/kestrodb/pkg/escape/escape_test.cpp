#include "kestrodb/pkg/escape/escape.h"

#include <gtest/gtest.h>

namespace kestrodb::pkg::escape {
namespace {

TEST(Escape, CodesHoldExactlyTheFourSeparators) {
  const auto& codes = Codes();
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(codes.at(','), "\\,");
  EXPECT_EQ(codes.at(' '), "\\ ");
  EXPECT_EQ(codes.at('='), "\\=");
  EXPECT_EQ(codes.at('"'), "\\\"");
}

TEST(Escape, StringAndUnescapeString) {
  struct Case {
    std::string plain;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"cpu", "cpu"},
      {"a,b c=d\"e", "a\\,b\\ c\\=d\\\"e"},
      {",,  ==\"\"", "\\,\\,\\ \\ \\=\\=\\\"\\\""},
      {"a\\tb", "a\\tb"},  // a backslash before another character stays
      {"x\\", "x\\"},      // a trailing backslash stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.plain), c.escaped) << c.plain;
    EXPECT_EQ(UnescapeString(c.escaped), c.plain) << c.escaped;
  }
}

TEST(Escape, EscapesAreNotRecognisedOnTheWayIn) {
  // An already escaped comma is escaped again; the backslash is not.
  EXPECT_EQ(String("\\,"), "\\\\,");
  // One pass per escape: backslash, backslash, comma loses one backslash.
  EXPECT_EQ(UnescapeString("\\\\,"), "\\,");
  // Non-overlapping, left to right.
  EXPECT_EQ(UnescapeString("\\\\ \\="), "\\ =");
}

}  // namespace
}  // namespace kestrodb::pkg::escape
