/*
 * Runs each input through the strict, form and loose decoders and compares the results side by
 * side, with failures folded into the same string column as successes.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PercentDecode, StrictFormAndLooseReadings) {
  // In "%%41" the strict reading fails at the first percent sign and names three characters from
  // there, while the loose one keeps that sign and decodes the rest to "A". Near the end of the
  // input the named piece is shorter, as in "50%".
  struct Case {
    std::string in;
    std::string strict;  // "!" + the error text when it fails
    std::string form;    // the same with "+" as a blank
    std::string loose;
  } cases[] = {
      {"a%20b+c", "a b+c", "a b c", "a b+c"},
      {"%41%2f%2F", "A//", "A//", "A//"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"", "", "", ""},
      {"50%", "!invalid URL escape \"%\"", "!invalid URL escape \"%\"", "50%"},
      {"%4", "!invalid URL escape \"%4\"", "!invalid URL escape \"%4\"", "%4"},
      {"p%zzw%41", "!invalid URL escape \"%zz\"", "!invalid URL escape \"%zz\"", "p%zzwA"},
      {"%%41", "!invalid URL escape \"%%4\"", "!invalid URL escape \"%%4\"", "%A"},
  };
  auto shown = [](const Result<std::string>& r) { return r ? *r : "!" + r.error().Text(); };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(PercentDecode(c.in)), c.strict) << c.in;
    EXPECT_EQ(shown(PercentDecode(c.in, true)), c.form) << c.in;
    EXPECT_EQ(PercentDecodeLoose(c.in), c.loose) << c.in;
    if (auto r = PercentDecode(c.in); !r) {
      EXPECT_TRUE(r.error().Is(kErrBadEscape)) << c.in;
    }
  }
}

}  // namespace
}  // namespace base
