// Run mode and application root.
//
// The run mode tells development, test and production apart for the whole
// process. It is read once from the environment variable KQ_ENV the first
// time any of these functions is called (the process entry calls them before
// the command line is parsed) and never changes afterwards:
//
//   ENV()            the variable's value when set and non-empty, else
//                    "production"
//   IsDevelopment()  ENV() is exactly "development"
//   IsTest()         ENV() is at least one character followed by "-test"
//   IsProduction()   neither of the two
//
// AppRoot() is the repository root recorded when the program was built; a
// build without the appended asset archive reads its fixed files from there.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Name of the environment variable that selects the run mode.
inline constexpr std::string_view kRunModeVariable = "KQ_ENV";

const std::string& ENV();
bool IsDevelopment();
bool IsTest();
bool IsProduction();

// The source root recorded at build time (no trailing slash).
const std::string& AppRoot();

// A run mode and its flags, derived from one value of the run-mode variable
// (an unset variable is the empty text). ENV() and the Is* functions are this
// applied once to the process environment.
struct RunMode {
  std::string env;
  bool is_development = false;
  bool is_test = false;
  bool is_production = false;
};
RunMode ParseRunMode(std::string_view value);

}  // namespace config
