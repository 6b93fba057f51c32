/*
 * Checks the text that Fields::MarshalBinary gives, first for whole field sets and then for one
 * value of each form under a fixed field name.
 */
#include "kestrodb/models/fields.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestrodb::models {
namespace {

TEST(Fields, MarshalBinaryWritesSortedEscapedFields) {
  // Listed out of order on purpose of the check: the map sorts the names, so "msg" comes before
  // "my field" and "value" comes last.
  Fields f{{"value", 1.5}, {"count", int64_t{3}}, {"ok", true}, {"msg", "say \"hi\""}, {"my field", 2.0}};
  EXPECT_EQ(f.MarshalBinary(), "count=3i,msg=\"say \\\"hi\\\"\",my\\ field=2,ok=true,value=1.5");
  EXPECT_EQ(Fields{}.MarshalBinary(), "");
  // In the expected text the escaped equals sign belongs to the name, and the bare one after it
  // separates name from value.
  EXPECT_EQ((Fields{{"a,\"b\"=", int64_t{1}}}).MarshalBinary(), "a\\,\\\"b\\\"\\==1i");
}

TEST(Fields, MarshalBinaryValueForms) {
  struct Case {
    Value v;
    std::string text;
  };
  // The uint64_t row expects quoted text and the unsigned long long rows bare numbers, so the
  // table holds only where these are two distinct types.
  const Case cases[] = {
      {uint64_t{7}, "n=\"7\""},
      {uint8_t{255}, "n=255i"},
      {uint16_t{65535}, "n=65535i"},
      {uint32_t{4294967295u}, "n=4294967295i"},
      {int8_t{-128}, "n=-128i"},
      {int16_t{-2}, "n=-2i"},
      {int32_t{7}, "n=7i"},
      {std::numeric_limits<int64_t>::min(), "n=-9223372036854775808i"},
      {static_cast<long long>(-1), "n=-1i"},
      {static_cast<unsigned long long>(5), "n=5i"},
      // At the top of the signed range still an integer; above it the true
      // number as an unsigned integer, never a wrapped negative one.
      {static_cast<unsigned long long>(INT64_MAX), "n=9223372036854775807i"},
      {static_cast<unsigned long long>(INT64_MAX) + 1, "n=9223372036854775808u"},
      {std::numeric_limits<unsigned long long>::max(), "n=18446744073709551615u"},
      {1e21, "n=1000000000000000000000"},
      {0.000001, "n=0.000001"},
      {1e23, "n=100000000000000000000000"},  // shortest digits, then zeros
      {1.5e-7, "n=0.00000015"},
      {-0.0, "n=-0"},
      {-0.5, "n=-0.5"},
      {0.1f, "n=0.1"},  // shortest form of the 32-bit value, not 0.10000000149011612
      {3.4e38f, "n=340000000000000000000000000000000000000"},
      {false, "n=false"},
      {Bytes{"raw \"x\""}, "n=raw \"x\""},
      {"a\\b", "n=\"a\\\\b\""},
      {Value(), "n="},
      {Value::List{int64_t{1}, "x"}, "n=\"[1 x]\""},
      {Value::Object{{"k", "v\"q"}}, "n=\"map[k:v\\\"q]\""},
  };
  // The expected text is streamed too, so a failure names its row, and the loop goes on to the
  // remaining rows.
  for (const auto& c : cases) EXPECT_EQ((Fields{{"n", c.v}}).MarshalBinary(), c.text) << c.text;
}

}  // namespace
}  // namespace kestrodb::models
