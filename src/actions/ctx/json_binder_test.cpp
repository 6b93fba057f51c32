#include "actions/ctx/json_binder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace actions::ctx {
namespace {

// A NUL byte anywhere in a string of the body, as a value or as a key, at
// any depth, is refused; an escaped backslash before "u0000" is no NUL.
TEST(ParseJSONBody, RefusesStringsHoldingANulByte) {
  struct Case {
    const char* body;
    bool list;
    bool refused;
  } cases[] = {
      {R"({"a":"x\u0000"})", false, true},
      {R"({"a\u0000":1})", false, true},
      {R"({"a":[{"b":["ok","\u0000"]}]})", false, true},
      {R"(["\u0000"])", true, true},
      {R"({"a":"\\u0000"})", false, false},
      {R"({"a":"x","b":[1,{"c":null}]})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    nlohmann::json j;
    base::Error err = c.list ? ParseJSONBody<std::vector<int>>(c.body, j)
                             : ParseJSONBody<std::map<std::string, int>>(c.body, j);
    if (c.refused) {
      EXPECT_EQ(err, ErrBodyHoldsNUL());
      EXPECT_EQ(err.HttpStatus(), 400);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

}  // namespace
}  // namespace actions::ctx
