/*
 * Checks forward and backward decoding of single code points, mainly the rule that malformed input
 * yields U+FFFD and consumes one byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(DecodeUtf8, WellFormedAndMalformedInput) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // Sizes count only the first code point, so the trailing "x" after the two-byte form is left
  // unread.
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", U'a', 1},
      {"\xC2\xB5x", 0xB5, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\x80", kReplacementChar, 1},          // stray continuation byte
      {"\xC0\xAF", kReplacementChar, 1},      // overlong "/"
      {"\xE0\x80\xAF", kReplacementChar, 1},  // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},  // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xE2\x82", kReplacementChar, 1},      // truncated
      {"\xFF", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeUtf8(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

TEST(DecodeLastUtf8, FindsTheFinalCodePoint) {
  EXPECT_EQ(DecodeLastUtf8("3\xC2\xB5").rune, 0xB5u);
  EXPECT_EQ(DecodeLastUtf8("3\xC2\xB5").size, 2u);
  EXPECT_EQ(DecodeLastUtf8("ab").rune, U'b');
  EXPECT_EQ(DecodeLastUtf8("a\xB5").rune, kReplacementChar);   // lone continuation
  EXPECT_EQ(DecodeLastUtf8("a\xB5").size, 1u);
  // The backward scan looks at no more than four bytes: it stops at index 1, decodes one byte
  // there, and since that does not reach the end, reports size 1.
  EXPECT_EQ(DecodeLastUtf8("\x80\x80\x80\x80\x80").size, 1u);
  EXPECT_EQ(DecodeLastUtf8("").size, 0u);
}

}  // namespace
}  // namespace base
