/*
 * Runs a single thread that alternates between waiting and looking at the heaps' figures, and
 * gives memory back when they have grown enough over a remembered low. Nudge and the destructor
 * only set flags under the mutex and wake the thread; run does the reading and returning with the
 * mutex released, so neither waits for a heap walk to get the lock.
 */
#include "base/memory_returner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/large_allocations.h"

namespace base {

std::size_t MemoryReturner::ResidentBytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0;
  // The second field of statm is the resident size in pages, hence the multiplication by the page
  // size below.
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

MemoryReturner::MemoryReturner(Options options) : o_(std::move(options)) {
  if (!o_.read) o_.read = [] { return Reading{FreeHeapBytes(), ResidentBytes()}; };
  if (!o_.give_back) o_.give_back = ReturnFreedMemory;
  if (o_.interval <= 0) o_.interval = Options{}.interval;
  // Started last, because run reads o_ without a lock and needs the defaults filled in.
  thread_ = std::thread([this] { run(); });
}

MemoryReturner::~MemoryReturner() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MemoryReturner::Nudge() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Nudges that arrive before the thread takes up the first one merge into it.
    if (nudged_) return;
    nudged_ = true;
  }
  cv_.notify_all();
}

void MemoryReturner::run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(o_.interval));
  const auto least = interval / 10;
  // The lowest figures seen since the last return; before the first, none
  // counts as grown, so a first look that finds the heaps holding more
  // than the threshold free hands it back.
  Reading low;
  Clock::time_point last = Clock::now();  // the last look, or the start
  bool looked = false;
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    Clock::time_point next = last + interval;
    // Before any look has been made, a nudge is due at once; later ones wait out a tenth of the
    // interval.
    if (nudged_) next = looked ? std::min(next, last + least) : Clock::time_point::min();
    if (Clock::now() < next) {
      // A nudge, a stop, a timeout or a spurious wake-up all lead back to the top, where the due
      // time is worked out afresh.
      cv_.wait_until(l, next);
      continue;
    }
    // Cleared before the reading, so a nudge that comes during the look leads to another one.
    nudged_ = false;
    l.unlock();
    const Reading r = o_.read();
    // Lowering the lows first keeps them at or below the reading, so the subtractions cannot wrap.
    // With a threshold of 16 MiB and a low of 100 MiB free, 110 is no growth but 120 is.
    low.free_bytes = std::min(low.free_bytes, r.free_bytes);
    low.resident_bytes = std::min(low.resident_bytes, r.resident_bytes);
    const bool grown = r.free_bytes - low.free_bytes > o_.threshold ||
                       r.resident_bytes - low.resident_bytes > o_.threshold;
    if (r.free_bytes > o_.threshold && grown) {
      o_.give_back();
      // The new lows are read after the return, so later growth is measured from what it left.
      low = o_.read();
    }
    last = Clock::now();
    looked = true;
    l.lock();
  }
}

}  // namespace base
