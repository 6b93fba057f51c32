#include "config/env.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(RunModeTest, FlagsFollowTheVariable) {
  struct Case {
    const char* value;
    const char* env;
    bool dev, test, prod;
  } cases[] = {
      {"", "production", false, false, true},
      {"production", "production", false, false, true},
      {"development", "development", true, false, false},
      {"Development", "Development", false, false, true},  // case matters
      {"sqlite-test", "sqlite-test", false, true, false},
      {"x-test", "x-test", false, true, false},
      {"-test", "-test", false, false, true},  // nothing before the hyphen
      {"test", "test", false, false, true},
      {"sqlite-test-2", "sqlite-test-2", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunMode m = ParseRunMode(c.value);
    EXPECT_EQ(m.env, c.env);
    EXPECT_EQ(m.is_development, c.dev);
    EXPECT_EQ(m.is_test, c.test);
    EXPECT_EQ(m.is_production, c.prod);
  }
}

TEST(AppRootTest, IsTheSourceTree) {
  EXPECT_EQ(std::filesystem::path(AppRoot()), std::filesystem::path(KQ_SOURCE_ROOT));
  EXPECT_TRUE(std::filesystem::is_directory(AppRoot() + "/src/config"));
}

}  // namespace
}  // namespace config
