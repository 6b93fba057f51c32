// MapLargeAllocations: large blocks of memory go back to the system as
// soon as they are freed.
//
// By default the C library keeps freed memory for the process, and after
// the first large block is freed it serves blocks of that size from its
// heaps, which keep what they grew to: a process that reads many large
// replies at once holds that memory for good, whatever it counts as held.
// With a fixed threshold, each block of `threshold` bytes or more is mapped
// from the system when it is allocated and unmapped when it is freed.
//
// Thread safety: ReturnFreedMemory and FreeHeapBytes may be called from any
// thread.
// MapLargeAllocations: call once at start-up, before the threads that allocate
// large blocks start (the C library takes its own lock; a later call only
// applies to blocks allocated after it).
#pragma once

#include <cstddef>

namespace base {

// False when the C library refused the threshold.
bool MapLargeAllocations(std::size_t threshold);

// Hands the free memory of the C library's heaps back to the system. Many
// small blocks (a cluster's decoded meta data) stay in the heaps when freed;
// call this after letting go of a large amount of them (a cluster removed,
// a snapshot refused). It walks every heap under its lock, so not after
// every small release. Does nothing in a build with AddressSanitizer, whose
// allocator keeps its own heaps.
void ReturnFreedMemory();

// The bytes the C library's heaps hold free, all threads' heaps together
// (memory handed back by ReturnFreedMemory still counts: the heaps keep it
// as free blocks whose pages the system may take). Like ReturnFreedMemory
// it walks every heap under its lock, so not after every small release;
// 0 in a build with AddressSanitizer.
std::size_t FreeHeapBytes();

}  // namespace base
