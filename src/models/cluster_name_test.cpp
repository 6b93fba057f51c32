#include "models/cluster_name.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace models {
namespace {

using Table = std::map<std::string, std::vector<std::string>>;

// One rule for every name a cluster is given: blank is refused as empty is,
// more than 255 code points are refused, blanks around a name are kept.
TEST(ClusterName, BlankAndTooLongAreRefusedUnderTheField) {
  std::string e255, e256;
  for (int i = 0; i < 255; ++i) e255 += "\xc3\xa9";
  e256 = e255 + "e";
  struct Case {
    const char* what;
    std::string name;
    Table want;
  } cases[] = {
      {"empty", "", {{"retention_policy", {"Retention Policy can not be blank."}}}},
      {"two blanks", "  ", {{"retention_policy", {"Retention Policy can not be blank."}}}},
      {"a tab and a no-break space", "\t\xc2\xa0", {{"retention_policy", {"Retention Policy can not be blank."}}}},
      {"256 characters", e256, {{"retention_policy", {"Retention Policy must be at most 255 characters long."}}}},
      {"256 blanks are blank", std::string(256, ' '), {{"retention_policy", {"Retention Policy can not be blank."}}}},
      {"255 characters of two bytes", e255, {}},
      {"blanks around a name", "  Ops Team ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateClusterName("Retention Policy", c.name).Table(), c.want) << c.what;
}

}  // namespace
}  // namespace models
