// The process entry of kestrodata-quillomere.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// Blocks of 1 MiB and more (large request and reply bodies) are mapped on
// their own and given back to the system when freed, and the allocator's
// heaps give back their free top beyond 128 KiB. Left to itself the
// allocator raises both thresholds as large blocks are freed (to 32 and
// 64 MiB), after which each of its per-thread heaps keeps what bodies held:
// 64 clients sending large bodies at once, even refused ones, left the
// console holding a gigabyte for good. (At 128 KiB the blocks were mapped and
// unmapped so often under that load that other requests waited longer.)
// MALLOC_MMAP_THRESHOLD_ in the environment still decides.
void KeepFreedMemoryReturned() {
#if defined(__GLIBC__)
  // Setting it also keeps the heaps' trim threshold where it starts.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}
}  // namespace

int main(int argc, char** argv) {
  KeepFreedMemoryReturned();
  // Fixed values first: the run mode, the store connection file lookup and
  // the appended asset archive.
  (void)config::ENV();
  config::InitStoreLookup();
  boxes::LoadArchive();
  cmd::Version = Version;
  return cmd::Execute(argc, argv);
}
