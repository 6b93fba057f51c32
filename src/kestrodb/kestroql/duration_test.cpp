/*
 * Checks duration parsing and formatting through tables of literal cases. One table pairs accepted
 * texts with their nanosecond values, and another lists texts that must fail with
 * ErrInvalidDuration. Formatting is checked against exact strings, and a last test sends whole
 * microsecond values through both directions.
 */
#include "kestrodb/kestroql/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "kestrodb/kestroql/errors.h"

namespace kestrodb::kestroql {
namespace {

TEST(ParseDuration, ValuesAndUnits) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  // "007m" shows that leading zeros do not mean octal: 7 minutes is 420 seconds. 15250 weeks is
  // the largest whole number of weeks that fits in 64 bits of nanoseconds.
  const Case cases[] = {
      {"10s", 10'000'000'000},
      {"5ms", 5'000'000},
      {"5m", 300'000'000'000},
      {"3\xC2\xB5", 3'000},
      {"3u", 3'000},
      {"-2h", -7'200'000'000'000},
      {"+2h", 7'200'000'000'000},
      {"1w", 604'800'000'000'000},
      {"7d", 604'800'000'000'000},
      {"0s", 0},
      {"007m", 420'000'000'000},
      {"15250w", 15250 * kDurationWeek},
  };
  for (const Case& c : cases) {
    base::Result<std::int64_t> d = ParseDuration(c.in);
    // ASSERT ends the test on a failed parse, so the value is not read from an error result.
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(ParseDuration, RejectsEverythingElse) {
  // The bytes CE BC are the Greek letter mu, which looks like the micro sign but is a different
  // code point and no unit.
  const char* bad[] = {
      "", "s", "5", "ms", "1.5h", "1us", "1y", "1ns", "\xC2\xB5",  "3\xCE\xBC", " 5s", "5s ",
      "5 s", "--5s", "+-5s", "-+5s", "1e3s", "0x5s", "5\xC2", "5\xFF", "h5",
      "99999999999999999999s",
      "16000w",                   // beyond the 64-bit nanosecond range
      "-9223372036854775808m",    // the number fits, the product does not
  };
  for (const char* in : bad) {
    base::Result<std::int64_t> d = ParseDuration(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error(), ErrInvalidDuration) << in;
  }
}

TEST(FormatDuration, LargestExactUnit) {
  struct Case {
    std::int64_t in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {kDurationWeek, "1w"},
      {14 * kDurationDay, "2w"},
      {10 * kDurationDay, "10d"},
      {36 * kDurationHour, "36h"},
      {90 * kDurationMinute, "90m"},
      {1500 * kDurationMillisecond, "1500ms"},
      {1000, "1u"},
      {1500, "1u"},
      {999, "0u"},
      {-999, "0u"},
      {-kDurationHour, "-1h"},
      {-1500, "-1u"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775u"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775u"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in;
}

TEST(FormatDuration, WholeMicrosecondsRoundTrip) {
  // Values must be whole microseconds, since formatting drops anything finer. Dividing the maximum
  // by 1000 and multiplying back removes its last 807 nanoseconds.
  const std::int64_t values[] = {
      kDurationMicrosecond, 7 * kDurationMicrosecond, kDurationMillisecond + 1000,
      -3 * kDurationSecond,  61 * kDurationMinute,    13 * kDurationDay,
      123456789 * kDurationMicrosecond, std::numeric_limits<std::int64_t>::max() / 1000 * 1000,
  };
  for (std::int64_t v : values) {
    base::Result<std::int64_t> back = ParseDuration(FormatDuration(v));
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
  }
}

}  // namespace
}  // namespace kestrodb::kestroql
