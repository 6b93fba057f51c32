/*
 * Runs CompactJSON over tables of accepted and refused texts and compares the exact output bytes
 * or the error text. Each test stands alone and shares no state with the others.
 */
#include "base/json_compact.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Output is compared as text, so a number that passed through a double would show: the 30-digit
// integer would lose digits, and 2E-3 its spelling.
TEST(CompactJSON, RemovesSpaceOutsideStringsAndKeepsTokensVerbatim) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", "[]"},
      {" \t\r\n[ ]\n", "[]"},
      {"{ }", "{}"},
      {"[ 1 , -0.5e+10 , 2E-3, 0 ]", "[1,-0.5e+10,2E-3,0]"},
      {"{ \"a b\" : [ true , false , null ] , \"c\" : { } }", "{\"a b\":[true,false,null],\"c\":{}}"},
      // Escapes and non-ASCII bytes are copied as they are, not re-encoded.
      {"\"\\u00e9 \\/ \\\" \\\\ \\n é\"", "\"\\u00e9 \\/ \\\" \\\\ \\n é\""},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {" [ { \"a\" : [ 1 , { \"b\" : [ ] } ] } , [ ] , { } ] ", "[{\"a\":[1,{\"b\":[]}]},[],{}]"},
  };
  for (const auto& c : cases) {
    auto got = CompactJSON(c.in, false);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CompactJSON, EscapesHtmlCharactersOnlyInsideStringsWhenAsked) {
  const std::string in = R"([ "<a href='x'>&amp;</a>", {"k<>&": 1} ])";
  auto plain = CompactJSON(in, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"(["<a href='x'>&amp;</a>",{"k<>&":1}])");
  auto escaped = CompactJSON(in, true);
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped,
            R"(["\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e",{"k\u003c\u003e\u0026":1}])");
}

TEST(CompactJSON, RefusesAnythingButOneValidValue) {
  // "[] []" and "[1]x" start with a complete value, so they are refused only for what follows it.
  const char* bad[] = {
      "",          " ",          "[",           "]",         "[1,]",       "{\"a\"}",
      "{\"a\":}",  "{a:1}",      "[1 2]",       "01",        "1.",         "1e",
      "-",         "+1",         ".5",          "tru",       "nul",        "\"abc",
      "\"a\\x\"",  "\"\\u12G4\"", "\"a\nb\"",   "[] []",     "{\"a\":1,}", "NaN",
      "[1]x",      "'a'",        "[1}",         "{\"a\":1]", "[{]}",       "{\"a\" 1}",
  };
  for (const char* in : bad) {
    auto got = CompactJSON(in, true);
    EXPECT_FALSE(got.has_value()) << "accepted: " << in;
    if (!got.has_value()) {
      EXPECT_NE(got.error().Text().find("invalid JSON"), std::string::npos);
    }
  }
}

TEST(CompactJSON, DeepNestingIsAnErrorNotACrash) {
  // These brackets are also never closed, so only the exact message shows that the depth limit
  // stopped the parse.
  std::string deep(200000, '[');
  auto got = CompactJSON(deep, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid JSON: exceeded max depth");

  // Exactly 10000 levels, properly closed, must still pass.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(CompactJSON(ok, false).has_value());
}

}  // namespace
}  // namespace base
