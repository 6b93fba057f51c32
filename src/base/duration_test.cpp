/*
 * Checks the formatter and the parser separately, each against a table of fixed values, and then
 * the parser's error texts and range limits. The micro sign is spelled as UTF-8 bytes, so the
 * expectations don't depend on the source encoding.
 */
#include "base/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DurationTest, FormatTable) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {812300, "812.3\xC2\xB5s"},
      {2200 * kMicrosecond, "2.2ms"},
      {3333333333, "3.333333333s"},
      {kMinute, "1m0s"},
      {2 * kHour, "2h0m0s"},
      {kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond, "1h2m3.004s"},
      {-kSecond, "-1s"},
      {std::numeric_limits<Duration>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<Duration>::min(), "-2562047h47m16.854775808s"},
  };
  // The raw count is printed on failure, since the table rows carry no names.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d;
}

TEST(DurationTest, ParseTable) {
  struct Case {
    const char* text;
    Duration d;
  } cases[] = {
      {"0", 0},          {"5s", 5 * kSecond},   {"-1.5h", -90 * kMinute},
      {"2h45m", 2 * kHour + 45 * kMinute},       {"300ms", 300 * kMillisecond},
      {"1\xC2\xB5s", kMicrosecond},              {"1us", kMicrosecond},
      {".5s", kSecond / 2},  {"1.000000001s", kSecond + 1},
      {"-9223372036854775808ns", std::numeric_limits<Duration>::min()},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.d) << c.text;
  }
}

TEST(DurationTest, ParseErrors) {
  EXPECT_EQ(ParseDuration("").error().Text(), "time: invalid duration ");
  EXPECT_EQ(ParseDuration("5").error().Text(), "time: missing unit in duration 5");
  EXPECT_EQ(ParseDuration("5d").error().Text(), "time: unknown unit d in duration 5d");
  EXPECT_FALSE(ParseDuration("."));
  // One past the largest positive value; the same digits with a minus sign are accepted in
  // ParseTable.
  EXPECT_FALSE(ParseDuration("9223372036854775808ns"));
  // Here the digits fit, and it is the scaling to hours that exceeds the range.
  EXPECT_FALSE(ParseDuration("99999999999999h"));
}

}  // namespace
}  // namespace base
