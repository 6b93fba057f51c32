/*
 * Runs IsLocalPath over a table of accepted and refused texts, up to the length limit.
 */
#include "web/local_path.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(LocalPath, OnlyPathsOfThisSiteLeadBack) {
  // The last two cases sit on either side of the limit: the slash and 2047 letters make 2048 bytes
  // and pass, one letter more is refused.
  struct Case {
    // A std::string with a given length keeps the NUL byte inside its case, where a C string would
    // end at "/a" and be accepted.
    std::string in;
    bool local;
  } cases[] = {
      {"/", true},
      {"/clusters/7/queries", true},
      {"/clusters/7/databases/manager/telegraf?x=1&y=%2F", true},
      {"/%2F%2Fevil.example", true},  // an escaped slash is part of the path
      {"", false},
      {"clusters/7", false},
      {"//evil.example/", false},
      {"/\\evil.example/", false},
      {"/a\\b", false},
      {"/\t/evil.example", false},  // browsers drop the tab: "//evil.example"
      {"/a\nb", false},
      {"/a b", false},
      {std::string("/a\0b", 4), false},
      {"/a\x7f", false},
      {"/caf\xc3\xa9", false},
      {"/a#frag", false},
      {"http://evil.example/", false},
      {"https:/evil.example", false},
      {"/" + std::string(kMaxLocalPath - 1, 'a'), true},
      {"/" + std::string(kMaxLocalPath, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalPath(c.in), c.local) << c.in;
}

}  // namespace
}  // namespace web
