#include "config/env.h"

#include <cstdlib>

#include "config/app_root.inc"

namespace config {

RunMode ParseRunMode(std::string_view value) {
  RunMode m;
  m.env = value.empty() ? std::string("production") : std::string(value);
  m.is_development = m.env == "development";
  // ".+-test$": at least one character before the "-test" suffix.
  constexpr std::string_view kTestSuffix = "-test";
  m.is_test = m.env.size() > kTestSuffix.size() && m.env.ends_with(kTestSuffix);
  m.is_production = !m.is_development && !m.is_test;
  return m;
}

namespace {
const RunMode& Mode() {
  static const RunMode mode = [] {
    const char* v = std::getenv(std::string(kRunModeVariable).c_str());
    return ParseRunMode(v ? std::string_view(v) : std::string_view());
  }();
  return mode;
}
}  // namespace

const std::string& ENV() { return Mode().env; }
bool IsDevelopment() { return Mode().is_development; }
bool IsTest() { return Mode().is_test; }
bool IsProduction() { return Mode().is_production; }

const std::string& AppRoot() {
  static const std::string root = KQ_APP_ROOT;
  return root;
}

}  // namespace config
