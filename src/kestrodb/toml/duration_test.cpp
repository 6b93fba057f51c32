/*
 * Tests durations directly, through their text methods, and then as fields of a small record that
 * the TOML codec writes and reads. Where a test must show that a value was left alone, it starts
 * from a non-zero number, because zero would look the same as a reset.
 */
#include "kestrodb/toml/duration.h"

#include <gtest/gtest.h>

#include "toml/decode.h"
#include "toml/encode.h"

namespace kestrodb::toml {
namespace {

TEST(Duration, String) {
  // The largest unit follows the size: 999999999 is just under a second and stays in milliseconds,
  // while 60000000000 reaches a minute and keeps its zero seconds as "1m0s". INT64_MIN is included
  // because its magnitude does not fit in a signed 64-bit integer, so plain negation would
  // overflow.
  const std::pair<base::Duration, std::string> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5µs"},
      {2000000, "2ms"},
      {999999999, "999.999999ms"},
      {1500000000, "1.5s"},
      {-1500000000, "-1.5s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3601500000000, "1h0m1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(Duration{ns}.String(), text) << ns;
  EXPECT_EQ(Duration{36000000000000}.MarshalText().value(), "10h0m0s");
}

TEST(Duration, UnmarshalText) {
  // The last two entries look alike but use different characters, the micro sign U+00B5 and the
  // Greek letter mu U+03BC. Zero is accepted without a unit, unlike "10" in the failing table
  // below.
  const std::pair<std::string, base::Duration> ok[] = {
      {"0", 0},
      {"1h30m", 5400000000000},
      {"1.5s", 1500000000},
      {"-2m", -120000000000},
      {"+3ns", 3},
      {"1us", 1000},
      {"1µs", 1000},
      {"1μs", 1000},
  };
  for (const auto& [text, ns] : ok) {
    // No entry expects 7, so a parse that reported success without storing anything would be
    // caught.
    Duration d{7};
    ASSERT_FALSE(d.UnmarshalText(text)) << text;
    EXPECT_EQ(d.ns, ns) << text;
  }

  // Failures leave the value alone and pass the parser's message on.
  const std::pair<std::string, std::string> bad[] = {
      {"10", "time: missing unit in duration 10"},
      {"1d", "time: unknown unit d in duration 1d"},
      {"abc", "time: invalid duration abc"},
      {"-", "time: invalid duration -"},
      {"9999999999h", "time: invalid duration 9999999999h"},
  };
  // "9999999999h" is well formed but comes to about 3.6e22 nanoseconds, beyond the int64 limit of
  // about 9.2e18, so overflow counts as an invalid duration.
  for (const auto& [text, msg] : bad) {
    Duration d{7};
    EXPECT_EQ(d.UnmarshalText(text).Text(), msg) << text;
    EXPECT_EQ(d.ns, 7) << text;
  }

  Duration keep{42};
  EXPECT_FALSE(keep.UnmarshalText(""));
  EXPECT_EQ(keep.ns, 42);
}

// Shares its record name and both keys with the storage configuration, so the codec is exercised
// without needing the other settings.
struct StorageConfig {
  Duration CacheSnapshotWriteColdDuration;
  Duration CompactFullWriteColdDuration;
  static const ::toml::Type* TomlType() {
    static const ::toml::Type* t =
        ::toml::RecordBuilder<StorageConfig>("tsdb.Config")
            .Field<&StorageConfig::CacheSnapshotWriteColdDuration>("CacheSnapshotWriteColdDuration",
                                                                   "cache-snapshot-write-cold-duration")
            .Field<&StorageConfig::CompactFullWriteColdDuration>("CompactFullWriteColdDuration",
                                                                 "compact-full-write-cold-duration")
            .Build();
    return t;
  }
};

TEST(Duration, ConfigurationTextRoundTrip) {
  StorageConfig c;
  c.CacheSnapshotWriteColdDuration.ns = 10 * base::kMinute;
  c.CompactFullWriteColdDuration.ns = 4 * base::kHour;
  auto text = ::toml::Marshal(c);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "cache-snapshot-write-cold-duration = \"10m0s\"\ncompact-full-write-cold-duration = \"4h0m0s\"\n");

  StorageConfig back;
  ASSERT_FALSE(::toml::Unmarshal(*text, &back));
  EXPECT_EQ(back.CacheSnapshotWriteColdDuration, c.CacheSnapshotWriteColdDuration);
  EXPECT_EQ(back.CompactFullWriteColdDuration, c.CompactFullWriteColdDuration);

  // Literal strings and escapes are read as the codec reads any string.
  ASSERT_FALSE(::toml::Unmarshal("cache-snapshot-write-cold-duration = '1h30m'\n"
                                 "compact-full-write-cold-duration = \"1\\u00b5s\"\n",
                                 &back));
  EXPECT_EQ(back.CacheSnapshotWriteColdDuration.ns, 90 * base::kMinute);
  EXPECT_EQ(back.CompactFullWriteColdDuration.ns, 1000);

  // An empty string keeps the value already there.
  ASSERT_FALSE(::toml::Unmarshal("cache-snapshot-write-cold-duration = \"\"\n", &back));
  // The record is reused from the decode above, so 90 minutes can survive only if the empty string
  // stores nothing.
  EXPECT_EQ(back.CacheSnapshotWriteColdDuration.ns, 90 * base::kMinute);
}

TEST(Duration, ConfigurationTextErrors) {
  StorageConfig c;
  c.CacheSnapshotWriteColdDuration.ns = 5;
  for (const char* doc : {"cache-snapshot-write-cold-duration = 600\n",
                          "cache-snapshot-write-cold-duration = [\"1s\"]\n",
                          "cache-snapshot-write-cold-duration = true\n"}) {
    // The array is refused even though it holds a valid duration text, since the hook looks at the
    // kind of the outer value.
    base::Error err = ::toml::Unmarshal(doc, &c);
    ASSERT_TRUE(err) << doc;
    EXPECT_NE(err.Text().find("a duration must be a string"), std::string::npos) << err.Text();
  }
  // "1d" is a proper TOML string, so it passes the kind check and fails in the duration parser
  // instead. The codec puts its own prefix before that message, hence the checks on both ends.
  base::Error err = ::toml::Unmarshal("cache-snapshot-write-cold-duration = \"1d\"\n", &c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("toml: unmarshal: ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("time: unknown unit d in duration 1d")) << err.Text();
  EXPECT_EQ(c.CacheSnapshotWriteColdDuration.ns, 5);
}

}  // namespace
}  // namespace kestrodb::toml
