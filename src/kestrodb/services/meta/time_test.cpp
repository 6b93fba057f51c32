/*
 * Checks Time through its public methods: the unset value, the text form, truncation, clamping and
 * the parser. Format is compared with literal text, while the truncation and parser tests build
 * their expected instants with Date and so rely on it being right.
 */
#include "kestrodb/services/meta/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestrodb::services::meta {
namespace {

TEST(Time, UnsetIsYearOneAndDistinctFromEpoch) {
  Time unset;
  EXPECT_TRUE(unset.IsZero());
  EXPECT_EQ(unset.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(1, 1, 1), unset);
  Time epoch = Time::FromUnixNano(0);
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_EQ(epoch.Format(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(epoch.UnixNano(), 0);
}

TEST(Time, FormatDropsTrailingFractionZeros) {
  // The cases cover no fraction, a short one, and one with leading zeros that must stay. The
  // instant at -1 ns fails if the day is found by rounding toward zero instead of down.
  const std::pair<Time, std::string> cases[] = {
      {Time::Date(2016, 5, 4, 13, 27), "2016-05-04T13:27:00Z"},
      {Time::FromUnixNano(500000000), "1970-01-01T00:00:00.5Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::MaxUnixNano(), "2262-04-11T23:47:16.854775807Z"},
      {Time::Date(2000, 2, 29, 23, 59, 59, 120), "2000-02-29T23:59:59.00000012Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(t.Format(), text);
}

TEST(Time, TruncateCountsFromYearOne) {
  const Time t = Time::Date(2016, 5, 4, 13, 27);
  EXPECT_EQ(t.Truncate(base::kHour), Time::Date(2016, 5, 4, 13));
  // Spans are counted from a midnight, so a 24-hour truncation lands on midnight UTC.
  EXPECT_EQ(t.Truncate(24 * base::kHour), Time::Date(2016, 5, 4));
  // Seven-day spans counted from year 1 start on Mondays; 2016-05-02 is one.
  EXPECT_EQ(t.Truncate(7 * 24 * base::kHour), Time::Date(2016, 5, 2));
  EXPECT_EQ(t.Truncate(0), t);
  EXPECT_EQ(t.Truncate(-5), t);
}

TEST(Time, ArithmeticDoesNotOverflowAndUnixNanoClamps) {
  const Time end = Time::MaxUnixNano();
  // Twice the 64-bit maximum after 1970, which only the wider internal count can hold. The
  // clamping checks below depend on this instant being out of range.
  const Time later = end.Add(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(later.After(end));
  EXPECT_EQ(later.UnixNano(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(later.Sub(Time()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Time().Sub(later), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(end.Sub(end.Add(-5)), 5);
}

TEST(Time, ParseRFC3339) {
  struct Case {
    std::string_view text;
    std::optional<Time> want;
  };
  // An empty want means the text must be refused. The offset cases go both ways: +02:00 moves
  // 15:27 back to 13:27, and -01:30 moves 13:27 on to 14:57.
  const Case cases[] = {
      {"2016-05-04T13:27:00Z", Time::Date(2016, 5, 4, 13, 27)},
      {"2016-05-04T15:27:00+02:00", Time::Date(2016, 5, 4, 13, 27)},
      {"2016-05-04T13:27:00.123456789Z", Time::Date(2016, 5, 4, 13, 27, 0, 123456789)},
      {"2016-05-04T13:27:00.5-01:30", Time::Date(2016, 5, 4, 14, 57, 0, 500000000)},
      {"0001-01-01T00:00:00Z", Time()},
      {"2016-05-04 13:27:00Z", std::nullopt},
      {"2016-05-04T13:27:00", std::nullopt},
      {"2016-02-30T00:00:00Z", std::nullopt},
      {"2015-02-29T00:00:00Z", std::nullopt},
      {"2016-05-04T24:00:00Z", std::nullopt},
      {"2016-05-04T13:27:00.Z", std::nullopt},
      {"2016-05-04T13:27:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Time::ParseRFC3339(c.text);
    if (c.want) {
      // Has to be an ASSERT, since the next line dereferences the result and must not run after a
      // failed parse.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrodb::services::meta
