#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cmd/cmd.h"
#include "config/env.h"

namespace cmd {

std::string showVersion() {
  std::string v = Version;
  if (v.empty()) {
    v = config::ENV();
    std::transform(v.begin(), v.end(), v.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return fmt::format("Kestro Quillomere Web UI (Version: {})", v);
}

}  // namespace cmd
