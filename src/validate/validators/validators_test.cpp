/*
 * Runs the checks through Validate and compares the whole resulting table, so an extra message, a
 * wrong key or a wrong text fails as surely as a missing one. The first test pairs failing and
 * passing fields. The second gives each text to IsBlank directly and then to StringIsNotBlank, so
 * the two can't drift apart.
 */
#include "validate/validators/validators.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace validate::validators {
namespace {

TEST(Validators, EachCheckAddsItsMessageUnderItsKeyOnlyWhenItFails) {
  // RegexMatch accepts a match of any part, so the anchors are what make "12a" fail. The cases
  // capture this object by reference, so it must outlive their runs below.
  re2::RE2 digits("^[0-9]+$");
  struct Case {
    std::string name;
    std::function<Errors()> run;
    // Empty when the check should pass.
    std::map<std::string, std::vector<std::string>> want;
  };
  // The length cases tell code points from bytes: three C3 A9 pairs are 6 bytes but 3 characters,
  // over a Max of 2, while two pairs are 4 bytes and just fit. For a Min of 3, two pairs fail
  // although their 4 bytes would be enough.
  std::vector<Case> cases = {
      {"blank text", [] { return Validate(StringIsPresent("First Name", "")); },
       {{"first_name", {"First Name can not be blank."}}}},
      {"one blank is present", [] { return Validate(StringIsPresent("First Name", " ")); }, {}},
      {"zero", [] { return Validate(IntIsPresent("UserID", 0)); }, {{"user_id", {"UserID can not be blank."}}}},
      {"non-zero", [] { return Validate(IntIsPresent("UserID", -3)); }, {}},
      {"no match", [&] { return Validate(RegexMatch("Email", "12a", &digits)); },
       {{"email", {"Email does not match the expected format."}}}},
      {"match", [&] { return Validate(RegexMatch("Email", "123", &digits)); }, {}},
      {"func false", [] { return Validate(FuncValidator([] { return false; }, "NodeID", "%s has already been taken for this product.")); },
       {{"node_id", {"NodeID has already been taken for this product."}}}},
      {"func true", [] { return Validate(FuncValidator([] { return true; }, "NodeID", "%s x")); }, {}},
      {"too long in code points", [] { return Validate(StringLengthAtMost("Name", "\xc3\xa9\xc3\xa9\xc3\xa9", 2)); },
       {{"name", {"Name must be at most 2 characters long."}}}},
      {"at the limit", [] { return Validate(StringLengthAtMost("Name", "\xc3\xa9\xc3\xa9", 2)); }, {}},
      {"too short in code points", [] { return Validate(StringLengthAtLeast("Password", "\xc3\xa9\xc3\xa9", 3)); },
       {{"password", {"Password must be at least 3 characters long."}}}},
      {"at the least", [] { return Validate(StringLengthAtLeast("Password", "\xc3\xa9\xc3\xa9\xc3\xa9", 3)); }, {}},
      {"empty is left to the presence check", [] { return Validate(StringLengthAtLeast("Password", "", 3)); }, {}},
      {"several checks share one collection",
       [] { return Validate(StringIsPresent("Email", ""), StringIsPresent("Email", ""), IntIsPresent("UserID", 0)); },
       {{"email", {"Email can not be blank.", "Email can not be blank."}}, {"user_id", {"UserID can not be blank."}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run().Table(), c.want) << c.name;
}

// Blank is empty or nothing but white space, ASCII or Unicode; one other
// character anywhere, or a byte that is not UTF-8, is no blank.
TEST(Validators, BlankIsEmptyOrOnlyWhiteSpace) {
  // The NUL case needs std::string(1, '\0'): a plain literal would stop at the NUL and give the
  // empty text, which is blank. The lone A0 is a continuation byte without a lead, unlike C2 A0,
  // which is U+00A0.
  struct Case {
    const char* what;
    std::string text;
    bool blank;
  } cases[] = {
      {"empty", "", true},
      {"ASCII blanks", " \t\n\v\f\r", true},
      {"next line U+0085", "\xc2\x85", true},
      {"no-break space U+00A0", "\xc2\xa0\xc2\xa0", true},
      {"ogham space U+1680", "\xe1\x9a\x80", true},
      {"en quad U+2000 and hair space U+200A", "\xe2\x80\x80\xe2\x80\x8a", true},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", true},
      {"narrow no-break and medium mathematical spaces", "\xe2\x80\xaf\xe2\x81\x9f", true},
      {"ideographic space U+3000", "\xe3\x80\x80", true},
      {"byte order mark U+FEFF", "\xef\xbb\xbf", true},
      {"a letter among blanks", "  a\t", false},
      {"zero width space U+200B is no white space", "\xe2\x80\x8b", false},
      {"a NUL", std::string(1, '\0'), false},
      {"a byte that is not UTF-8", " \xa0 ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBlank(c.text), c.blank) << c.what;
    const auto want = c.blank ? std::map<std::string, std::vector<std::string>>{{"role_name", {"Role Name can not be blank."}}}
                              : std::map<std::string, std::vector<std::string>>{};
    EXPECT_EQ(Validate(StringIsNotBlank("Role Name", c.text)).Table(), want) << c.what;
  }
}

}  // namespace
}  // namespace validate::validators
