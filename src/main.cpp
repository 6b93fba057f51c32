// The process entry of kestrodata-quillomere.
#include "boxes/box.h"
#include "cmd/cmd.h"
#include "config/env.h"
#include "config/load/load.h"

#ifndef KQ_VERSION
#define KQ_VERSION ""
#endif

namespace {
// The build version, stamped in when the executable is built.
const char* const Version = KQ_VERSION;
}  // namespace

int main(int argc, char** argv) {
  // Fixed values first: the run mode, the store connection file lookup and
  // the appended asset archive.
  (void)config::ENV();
  config::InitStoreLookup();
  boxes::LoadArchive();
  cmd::Version = Version;
  return cmd::Execute(argc, argv);
}
