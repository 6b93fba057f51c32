/*
 * Pins the ASCII helpers at the edges of their ranges, mostly through tables of inputs and
 * expected results that a loop walks. Inputs holding a NUL are built with an explicit length,
 * since a plain literal would end at that byte.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace base {
namespace {

TEST(Ascii, LowerAndFoldTouchOnlyAsciiLetters) {
  struct Case {
    std::string in;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"HTTPS://", "https://"},
      {"@[`{", "@[`{"},                    // the bytes either side of A-Z and a-z
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // UTF-8 "ÉTé": only the ASCII T changes
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLowerAscii(c.in), c.lower) << c.in;
    EXPECT_TRUE(EqualFoldAscii(c.in, c.lower)) << c.in;
  }
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  // The two differ by 0x20, just as "A" and "a" do, so a fold that merely set that bit would
  // wrongly match them.
  EXPECT_FALSE(EqualFoldAscii("@", "`"));                 // 0x40 and 0x60 are not letters
}

TEST(Ascii, IsAsciiRefusesEveryByteFrom0x80) {
  EXPECT_TRUE(IsAscii(""));
  EXPECT_TRUE(IsAscii(std::string("a\0\x7f", 3)));
  // The literal is split because a hex escape takes in every hex digit after it: joined, the "b"
  // would become part of the escape.
  EXPECT_FALSE(IsAscii("b\xC3\xB3" "b@example.com"));  // UTF-8 "bób"
  EXPECT_FALSE(IsAscii("\x80"));
}

TEST(Ascii, HexDigitValue) {
  // The refused characters include the direct neighbours of each digit range, such as "/" and ":"
  // around 0-9.
  const std::pair<char, int> cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xB9', -1},
  };
  // Printed as a number, so that a failure on NUL stays readable.
  for (const auto& [c, value] : cases) EXPECT_EQ(HexDigitValue(c), value) << static_cast<int>(c);
}

TEST(Ascii, Tokens) {
  struct Case {
    std::string in;
    bool token;
  };
  const Case cases[] = {
      {"GET", true},
      {"X-Custom_Header.v2", true},
      {"!#$%&'*+-.^_`|~", true},
      {"", false},
      {"GET ", false},
      {"a:b", false},
      {"a\"b", false},
      {"(x)", false},
      {"a/b", false},
      {"{}", false},
      {"a\tb", false},
      {"\x7f", false},
      {"\xC3\xA9", false},
      {std::string("A\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsToken(c.in), c.token) << c.in;
}

}  // namespace
}  // namespace base
