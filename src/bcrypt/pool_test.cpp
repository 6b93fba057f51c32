#include "bcrypt/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/wait_test_util.h"
#include "bcrypt/bcrypt.h"

namespace bcrypt {
namespace {

using base::testing::Eventually;
using base::testing::Gate;

// Fills `pool` with `n` jobs that wait for `gate`; the threads that run them.
std::vector<std::thread> Occupy(Pool& pool, int n, Gate& gate, std::atomic<int>& ran) {
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&] {
      EXPECT_FALSE(pool.Run([&] {
        gate.Wait();
        ++ran;
      }));
    });
  }
  return callers;
}

TEST(PoolTest, RefusesAtOnceBeyondWorkersAndQueueAndRunsWhatItTook) {
  for (auto [workers, queue] : {std::pair{1, 0}, std::pair{2, 3}}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers, queue " << queue);
    Pool pool(workers, queue);
    EXPECT_EQ(pool.workers(), workers);
    Gate gate;
    std::atomic<int> ran{0};
    auto callers = Occupy(pool, workers + queue, gate, ran);
    ASSERT_TRUE(Eventually([&] { return pool.InFlight() == workers + queue; }));
    // Full: the next job is refused without running, and without waiting
    // for the gate.
    bool extra_ran = false;
    EXPECT_EQ(pool.Run([&] { extra_ran = true; }), kErrBusy);
    EXPECT_FALSE(extra_ran);
    gate.Open();
    for (auto& t : callers) t.join();
    EXPECT_EQ(ran.load(), workers + queue);
    EXPECT_EQ(pool.InFlight(), 0);
    // Room again once the jobs are done.
    EXPECT_FALSE(pool.Run([&] { extra_ran = true; }));
    EXPECT_TRUE(extra_ran);
  }
}

TEST(PoolTest, OddSizesAreMadeSound) {
  Pool pool(0, -5);
  EXPECT_EQ(pool.workers(), 1);
  EXPECT_EQ(pool.queue(), 0);
  EXPECT_GE(DefaultWorkers(), 1);
}

TEST(PoolTest, HashAndCompareUseTheSharedPoolAndReportBusy) {
  ConfigurePool(1, 0);
  auto hash = Hash("correct horse", 4);
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();
  EXPECT_FALSE(Compare(*hash, "correct horse"));
  EXPECT_EQ(Compare(*hash, "wrong horse"), kErrPasswordMismatch);

  Gate gate;
  std::atomic<int> ran{0};
  std::shared_ptr<Pool> pool = SharedPool();
  auto callers = Occupy(*pool, 1, gate, ran);
  ASSERT_TRUE(Eventually([&] { return pool->InFlight() == 1; }));
  EXPECT_EQ(Compare(*hash, "correct horse"), kErrBusy);
  EXPECT_EQ(Hash("x", 4).error(), kErrBusy);
  EXPECT_EQ(kErrBusy.HttpStatus(), 429);
  // A new size takes effect for the next job while the old pool finishes its own.
  ConfigurePool(2, 1);
  EXPECT_FALSE(Compare(*hash, "correct horse"));
  EXPECT_EQ(SharedPool()->workers(), 2);
  gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace bcrypt
