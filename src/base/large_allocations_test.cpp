#include "base/large_allocations.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Freed memory is given back from many threads at once (as registrations
// refused at the same moment do), in every build: built with
// AddressSanitizer, trimming the C library's heaps, which that build never
// sets up, crashed the process.
TEST(LargeAllocations, FreedMemoryIsReturnedFromManyThreadsAtOnce) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 16;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 20; n++) {
        ReturnFreedMemory();
        returned.fetch_add(1);
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(returned.load(), kThreads * 20);
}

}  // namespace
}  // namespace base
