/*
 * Checks the exact text that both escapers and Values::Encode produce, and reads each escaped
 * string back through ParseQuery to show nothing is lost.
 */
#include "web/url.h"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(Escape, FormAndPercentEscapingDifferOnlyInTheSpace) {
  // The input with a NUL passes its length, 3, since a string built from the bare literal would
  // end at the NUL and be empty.
  struct Case {
    std::string in, form, percent;
  } cases[] = {
      {"-_.~aZ9", "-_.~aZ9", "-_.~aZ9"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"x&y=z/é", "x%26y%3Dz%2F%C3%A9", "x%26y%3Dz%2F%C3%A9"},
      {std::string("\0%\x7f", 3), "%00%25%7F", "%00%25%7F"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormEscape(c.in), c.form) << c.in;
    EXPECT_EQ(PercentEscape(c.in), c.percent) << c.in;
    // Both read back the same through the form reader.
    auto back = ParseQuery("v=" + FormEscape(c.in));
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(back->Get("v"), c.in);
    back = ParseQuery("v=" + PercentEscape(c.in));
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(back->Get("v"), c.in);
  }
}

TEST(Values, EncodeKeepsThePairOrderAndFromMapSortsTheNames) {
  Values v;
  v.Add("src", "a b");
  v.Add("dest", "x&y=z");
  v.Add("dest", "2");
  EXPECT_EQ(v.Encode(), "src=a+b&dest=x%26y%3Dz&dest=2");
  EXPECT_EQ(v.Encode(PercentEscape), "src=a%20b&dest=x%26y%3Dz&dest=2");
  // "a" has no values and vanishes; "dest" moves ahead of "src", yet its own values stay as given,
  // "2" last though it sorts before "x&y=z".
  EXPECT_EQ(Values::FromMap({{"src", {"a b"}}, {"dest", {"x&y=z", "2"}}, {"a", {}}}).Encode(),
            "dest=x%26y%3Dz&dest=2&src=a+b");
  EXPECT_EQ(Values().Encode(), "");
}

}  // namespace
}  // namespace web
