/*
 * Checks both encoders and the URL decoder against one table, whose inputs leave zero, one and two
 * bytes after the last full group.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Base64, EncodesTheStandardVectorsInBothAlphabets) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ in their last two characters only.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std) << c.std;
    EXPECT_EQ(Base64URLEncode(c.in), c.url) << c.url;
    // An empty optional equals no string, so "" must decode to an empty text, not to a refusal.
    EXPECT_EQ(Base64URLDecode(c.url), c.in) << c.url;
  }
}

TEST(Base64, URLDecodingRefusesWhatNoEncodingWrites) {
  // Those of length 1 or 5 fail on length, the four-character ones on a character.
  for (const char* bad : {"Z", "Zm9vY", "Zg==", "+/+/", "Zm 9", "Zm\n9v"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace base
