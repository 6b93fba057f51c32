// MemoryReturner: one background thread that hands the free memory of the
// C library's heaps back to the system once they hold much of it, so that
// the process's resident size comes back near its idle size after work that
// took a lot of memory in small blocks (the tree of a large JSON answer, a
// large body parsed), which the heaps keep when it is freed.
//
// Every `interval`, and soon after a Nudge, it reads how many bytes the
// heaps hold free and how many bytes of the process are resident. It hands
// the free memory back (base::ReturnFreedMemory) when the heaps hold more
// than `threshold` free bytes and, since the lowest of these figures it saw
// after its last return, either the free bytes or the resident bytes have
// grown by more than `threshold`. Memory handed back stays counted as free
// by the heaps, so a heap that merely keeps what it was given back is not
// walked again every interval; one whose freed blocks were used again (the
// resident size grew) or that freed more is.
//
// A nudge brings the next look forward, to no sooner than a tenth of the
// interval after the last one, so that a stream of large answers does not
// read the heaps (which walks them under their locks) for each.
//
// Thread safety: Nudge may be called from any thread, at any rate; it only
// wakes the thread. The constructor starts the thread and the destructor
// stops it (a return under way ends first); make and destroy it on one
// thread (server start-up does, in cmd::runServer).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/duration.h"

namespace base {

class MemoryReturner {
 public:
  // What one look finds.
  struct Reading {
    std::size_t free_bytes = 0;      // held free by the C library's heaps
    std::size_t resident_bytes = 0;  // of the process in memory
  };
  struct Options {
    Duration interval = 5 * kSecond;  // between two looks without a nudge; positive
    std::size_t threshold = std::size_t{16} << 20;
    // Takes a reading; unset: FreeHeapBytes and the process's resident size.
    std::function<Reading()> read;
    // Hands the free memory back; unset: ReturnFreedMemory.
    std::function<void()> give_back;
  };

  explicit MemoryReturner(Options options);
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

  // Asks for a look soon: much memory may just have been freed.
  void Nudge();

  // The process's resident bytes (/proc/self/statm); 0 when they cannot be
  // read.
  static std::size_t ResidentBytes();

 private:
  void run();

  Options o_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool nudged_ = false;  // mu_
  bool stop_ = false;    // mu_
  std::thread thread_;
};

}  // namespace base
