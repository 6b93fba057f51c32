#include <cstdio>

#include "cmd/cmd.h"

namespace cmd {

int runServer(const Args&) {
  std::fputs("kestrodata-quillomere: the server command is not available in this build\n", stderr);
  return 1;
}

}  // namespace cmd
