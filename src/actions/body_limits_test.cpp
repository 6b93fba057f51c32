/*
 * Builds one limit function and asks it about a table of methods and paths; the three sizes
 * differ, so a wrong answer shows which one was picked.
 */
#include "actions/body_limits.h"

#include <gtest/gtest.h>

namespace actions {
namespace {

TEST(BodyLimits, EachRouteGetsTheSizeItTakes) {
  // For example, "/clusters/7/proxy" matches the proxy pattern and gives 30, while
  // "/clusters/7/proxy/more" matches no pattern and falls back to json, 20.
  const auto limit = BodyLimitFor({.form = 10, .json = 20, .proxy = 30});
  struct Case {
    std::string method, path;
    std::size_t want;
  } cases[] = {
      {"POST", "/auth", 10},
      {"POST", "/%61uth", 10},  // escapes are matched as the router matches them
      {"POST", "/auth/reset", 10},
      {"PUT", "/auth/reset", 10},
      {"POST", "/users/activate", 10},
      {"GET", "/clusters/7/proxy", 30},
      {"POST", "/clusters/7/proxy", 30},
      {"POST", "/clusters/7/proxy/more", 20},
      {"POST", "/auth/kestrocloud", 20},
      {"POST", "/api/int/v1/explorers", 20},
      {"POST", "/api/v1/products", 20},
      {"PUT", "/api/int/v1/me", 20},
      {"GET", "/", 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit(c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace actions
