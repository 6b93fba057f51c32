#include "validate/validators/validators.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace validate::validators {
namespace {

TEST(Validators, EachCheckAddsItsMessageUnderItsKeyOnlyWhenItFails) {
  re2::RE2 digits("^[0-9]+$");
  struct Case {
    std::string name;
    std::function<Errors()> run;
    std::map<std::string, std::vector<std::string>> want;
  };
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

}  // namespace
}  // namespace validate::validators
