#include "toml/ast/value.h"

#include <gtest/gtest.h>

#include "toml/ast/table.h"

namespace toml::ast {
namespace {

TEST(AstValueTest, IntRange) {
  struct {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"+0", true, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
  };
  for (const auto& c : cases) {
    Integer i;
    i.Value = c.text;
    auto r = i.Int();
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Text(), std::string("strconv.ParseInt: parsing \"") + c.text + "\": value out of range");
    }
  }
}

TEST(AstValueTest, FloatRange) {
  Float f;
  f.Value = "1e400";
  auto r = f.Float64();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  f.Value = "1e-400";  // underflow reads as zero, like any nearest value
  EXPECT_EQ(*f.Float64(), 0.0);
  f.Value = "6.02E+23";
  EXPECT_DOUBLE_EQ(*f.Float64(), 6.02e23);
  f.Value = "inf";
  EXPECT_FALSE(f.Float64().has_value());
}

TEST(AstValueTest, BooleanText) {
  Boolean b;
  b.Value = "true";
  EXPECT_TRUE(*b.Bool());
  b.Value = "false";
  EXPECT_FALSE(*b.Bool());
  b.Value = "yes";
  EXPECT_EQ(b.Bool().error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(AstValueTest, DatetimeConversion) {
  auto utc = [](int64_t y, int mo, int d, int h, int mi, int s, int32_t ns, int32_t off) {
    return base::Timestamp::FromCivil(base::CivilTime{y, mo, d, h, mi, s, ns}, off);
  };
  struct {
    const char* text;
    base::Timestamp want;
  } ok[] = {
      {"1979-05-27T07:32:00Z", utc(1979, 5, 27, 7, 32, 0, 0, 0)},
      {"1979-05-27T00:32:00.999999-07:00", utc(1979, 5, 27, 0, 32, 0, 999999000, -7 * 3600)},
      {"1979-05-27T07:32:00.123456789+00:00", utc(1979, 5, 27, 7, 32, 0, 123456789, 0)},
      {"2000-02-29T23:59:59.1234567891Z", utc(2000, 2, 29, 23, 59, 59, 123456789, 0)},
  };
  for (const auto& c : ok) {
    auto r = ParseTime(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(ParseTime("1979-05-27T07:32:00Z")->unix_seconds, 296638320);

  struct {
    const char* text;
    const char* msg;
  } bad[] = {
      {"1979-13-27T07:32:00Z", "parsing time \"1979-13-27T07:32:00Z\": month out of range"},
      {"1979-05-27T24:00:00Z", "parsing time \"1979-05-27T24:00:00Z\": hour out of range"},
      {"1979-02-30T00:00:00Z", "parsing time \"1979-02-30T00:00:00Z\": day out of range"},
      {"1979-05-27T07:60:00Z", "parsing time \"1979-05-27T07:60:00Z\": minute out of range"},
  };
  for (const auto& c : bad) {
    auto r = ParseTime(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.msg);
  }
  EXPECT_FALSE(ParseTime("1979-05-27").has_value());
}

TEST(AstValueTest, FormatTimeRoundTrips) {
  for (const char* text : {"1979-05-27T07:32:00Z", "1979-05-27T00:32:00.999999-07:00", "0001-01-01T00:00:00Z",
                           "2024-12-31T23:59:59.5+05:30"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatTime(*t), text);
  }
  EXPECT_EQ(FormatTime(base::Timestamp::Zero()), "0001-01-01T00:00:00Z");
}

TEST(AstTableTest, TypeNames) {
  EXPECT_EQ(TableTypeString(TableType::Normal), "normal");
  EXPECT_EQ(TableTypeString(TableType::Array), "array");
}

}  // namespace
}  // namespace toml::ast
