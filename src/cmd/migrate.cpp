#include <cstdio>

#include "cmd/cmd.h"

namespace cmd {

int runMigrations(const Args&) {
  std::fputs("kestrodata-quillomere: the migrate command is not available in this build\n", stderr);
  return 1;
}

}  // namespace cmd
