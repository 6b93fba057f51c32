/*
 * Pins down the text form of Value, its member lookup, and the JSON reader and writer, along with
 * fixed error texts and the time limits. Many cases are tables of input and exact expected text,
 * printed on failure. The JSON tests check `has_value` with ASSERT before using a parsed value or
 * an error text, so a wrong outcome ends the test there.
 */
#include "kestrodb/models/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kestrodb/models/errors.h"
#include "kestrodb/models/json.h"
#include "kestrodb/models/point.h"
#include "kestrodb/models/time_range.h"

namespace kestrodb::models {
namespace {

TEST(Value, DefaultText) {
  struct Case {
    Value v;
    std::string text;
  };
  // 1e20 and 1e21 sit on either side of the switch to an exponent, as do 0.0001 and 0.00001. Bytes
  // print as numbers, and the repeated name b prints once, with its later value 3.
  const Case cases[] = {
      {Value(), "<nil>"},
      {true, "true"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {int8_t{-3}, "-3"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-1.5e-300, "-1.5e-300"},
      {1.2345678901234567e20, "123456789012345670000"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {Bytes{"hi"}, "[104 105]"},
      {Value::List{int64_t{1}, Value::List{"a", Value()}}, "[1 [a <nil>]]"},
      {Value::Object{{"b", 2.0}, {"a", 1.0}, {"b", 3.0}}, "map[a:1 b:3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v), c.text) << c.text;
}

TEST(Value, FindAnswersTheLastMemberOfAName) {
  const Value obj = Value::Object{{"a", 1.0}, {"b", 2.0}, {"a", 3.0}};
  ASSERT_NE(obj.Find("a"), nullptr);
  EXPECT_EQ(*obj.Find("a"), Value(3.0));
  EXPECT_EQ(obj.Find("c"), nullptr);
  // A value that is not an object answers null as well, even a text equal to the key.
  EXPECT_EQ(Value("a").Find("a"), nullptr);
}

TEST(JSON, ParseKeepsKindsAndMakesNumbersDoubles) {
  // 18446744073709551615 has no exact double and rounds to 2^64; the literal in `want` rounds the
  // same way, so the two compare equal.
  auto v = ParseJSON(" {\"a\": [0, 1024, -7, 18446744073709551615, 1.5e3, true, null, \"x\"], \"o\": {}} \n");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const Value want = Value::Object{
      {"a", Value::List{0.0, 1024.0, -7.0, 18446744073709551615.0, 1500.0, true, Value(), "x"}},
      {"o", Value::Object{}}};
  EXPECT_EQ(*v, want);
}

TEST(JSON, ParseRefusesBadInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "json: "},
      {"{", "json: "},
      {"[1] [2]", "json: "},
      {"nul", "json: parse error at line 1, column 4: syntax error while parsing value - invalid literal"},
      {"1e400", "json: number overflow parsing '1e400'"},
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'), "json: nesting deeper than"},
      {"\"\xff\"", "json: "},
  };
  // Each message must start with its prefix, must not carry the library's own "[json.exception"
  // tag and must not repeat the invalid byte 0xff from the input.
  for (const auto& [text, prefix] : cases) {
    auto v = ParseJSON(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_TRUE(v.error().Text().starts_with(prefix)) << v.error().Text();
    EXPECT_EQ(v.error().Text().find("[json.exception"), std::string::npos) << v.error().Text();
    EXPECT_EQ(v.error().Text().find('\xff'), std::string::npos) << v.error().Text();
  }
  // As deep as allowed is fine.
  EXPECT_TRUE(ParseJSON(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']')).has_value());
}

TEST(JSON, Write) {
  // Members come out in the order given, not sorted as in ValueText. The stray byte 0xff becomes
  // the replacement character U+FFFD, Bytes turn into Base64, and 1e-7 is written without the
  // padding zero of ValueText's "1e-07".
  const Value v = Value::Object{{"s", "a\"<\xff"},     {"n", Value()},         {"b", false},
                                {"i", int64_t{-3}},    {"u", uint64_t{7}},     {"f", 0.5},
                                {"big", 1e21},         {"tiny", 1e-7},         {"bytes", Bytes{"hi!?"}},
                                {"l", Value::List{}}};
  auto text = WriteJSON(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "{\"s\":\"a\\\"<\xef\xbf\xbd\",\"n\":null,\"b\":false,\"i\":-3,\"u\":7,\"f\":0.5,\"big\":1e+21,"
            "\"tiny\":1e-7,\"bytes\":\"aGkhPw==\",\"l\":[]}");
  auto nan = WriteJSON(Value::List{std::nan("")});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
}

TEST(JSON, KeysMatchWithoutRegardToAsciiCase) {
  EXPECT_TRUE(JSONKeyMatches("Results", "results"));
  EXPECT_TRUE(JSONKeyMatches("SERIES", "Series"));
  EXPECT_FALSE(JSONKeyMatches("result", "results"));
  // The second letter is an accented e, small on one side and capital on the other; it lies
  // outside ASCII, so its case counts.
  EXPECT_FALSE(JSONKeyMatches("r\xc3\xa9", "R\xc3\x89"));
}

TEST(PointModel, ErrorValuesAndTimeRange) {
  EXPECT_EQ(ErrInvalidConsistencyLevel.Text(), "invalid consistency level");
  EXPECT_EQ(ErrPointMustHaveAField.Text(), "point without fields is unsupported");
  EXPECT_EQ(ErrInvalidNumber.Text(), "invalid number");
  EXPECT_EQ(ErrInvalidPoint.Text(), "point is invalid");
  EXPECT_EQ(ErrMaxKeyLengthExceeded.Text(), "max key length exceeded");
  EXPECT_EQ(ErrTimeOutOfRange.Text(), "time outside range -9223372036854775808 - 9223372036854775806");
  EXPECT_EQ(minNanoTime().Format(), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(maxNanoTime().Format(), "2262-04-11T23:47:16.854775806Z");
  // The largest int64_t is left out of the range, which is why the upper limit ends in 806 and not
  // 807.
  EXPECT_EQ(maxNanoTime().UnixNano(), std::numeric_limits<int64_t>::max() - 1);
}

// The point interface can be implemented; this system has no implementation.
static_assert(std::is_abstract_v<Point>);

}  // namespace
}  // namespace kestrodb::models
