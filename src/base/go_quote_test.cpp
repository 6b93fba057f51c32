#include "base/go_quote.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(GoQuote, EscapesWhatWouldNotReadBackAndKeepsPrintableText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"db1", "\"db1\""},
      {"true", "\"true\""},
      {" ReadData", "\" ReadData\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      // Invalid UTF-8: a lone continuation byte, a cut sequence, an overlong
      // slash and an encoded surrogate are shown byte by byte.
      {"\x80", "\"\\x80\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      // Invisible code points: no-break space, zero-width space, line
      // separator, byte-order mark, a private-use plane character.
      {"\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", "\"\\u00a0\\u200b\\u2028\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
