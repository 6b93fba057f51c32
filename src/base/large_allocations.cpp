#include "base/large_allocations.h"

#include <malloc.h>

#include <climits>

namespace base {

bool MapLargeAllocations(std::size_t threshold) {
  if (threshold == 0 || threshold > static_cast<std::size_t>(INT_MAX)) return false;
  // A threshold set here also ends the library's own raising of it.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold)) == 1;
}

void ReturnFreedMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  (void)malloc_trim(0);
#endif
  // Built with AddressSanitizer, the sanitizer's allocator serves every
  // block and the C library's heaps are never set up; trimming them (from
  // several threads at once) would touch heaps that do not exist.
}

std::size_t FreeHeapBytes() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

}  // namespace base
