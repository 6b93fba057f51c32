// Test helper: holding the hashing pool's workers.
//
// A job counts as in flight from the moment the pool takes it in, before a
// worker picks it up, and ahead jobs are picked up first. So a test that
// holds the workers and then sends an ahead job must wait until its holding
// jobs run, not only until they are in flight: otherwise the ahead job may
// run first and the holding jobs then keep the workers with nothing to
// watch.
//
// Thread safety: call from the test's main thread; the returned callers end
// once `gate` opens.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/wait_test_util.h"
#include "bcrypt/pool.h"

namespace bcrypt::testing {

// Sends `n` jobs to `pool`, each from a thread of its own, that wait for
// `gate` and then count themselves in `ran` (when given). Returns the
// callers once every job is in flight and as many as the pool has workers
// are running.
inline std::vector<std::thread> Occupy(Pool& pool, int n, base::testing::Gate& gate,
                                       std::atomic<int>* ran = nullptr) {
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&pool, &gate, ran, started] {
      EXPECT_FALSE(pool.Run([&] {
        ++*started;
        gate.Wait();
        if (ran != nullptr) ++*ran;
      }));
    });
  }
  const int running = std::min(n, pool.workers());
  EXPECT_TRUE(base::testing::Eventually([&] { return pool.InFlight() == n && started->load() >= running; }))
      << "the holding jobs did not start";
  return callers;
}

}  // namespace bcrypt::testing
