#include "bcrypt/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wait_test_util.h"
#include "bcrypt/bcrypt.h"
#include "bcrypt/pool_test_util.h"

namespace bcrypt {
namespace {

using base::testing::Eventually;
using base::testing::Gate;
using bcrypt::testing::Occupy;

TEST(PoolTest, RefusesAtOnceBeyondWorkersAndQueueAndRunsWhatItTook) {
  for (auto [workers, queue] : {std::pair{1, 0}, std::pair{2, 3}}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers, queue " << queue);
    Pool pool(workers, queue);
    EXPECT_EQ(pool.workers(), workers);
    Gate gate;
    std::atomic<int> ran{0};
    auto callers = Occupy(pool, workers + queue, gate, &ran);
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

// A full ordinary queue turns ordinary jobs away but not ahead ones, which
// run before the ordinary jobs that waited longer; once the ahead queue is
// full too, an ahead job is one more ordinary job (refused here).
TEST(PoolTest, AheadJobsWaitApartAndRunFirst) {
  Pool pool(1, 1, 1);
  Gate gate;
  std::mutex order_mu;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> l(order_mu);
    order.push_back(std::move(what));
  };
  std::vector<std::thread> callers = Occupy(pool, 1, gate);
  callers.emplace_back([&] { EXPECT_FALSE(pool.Run([&] { record("ordinary"); })); });
  ASSERT_TRUE(Eventually([&] { return pool.InFlight() == 2; }));
  EXPECT_EQ(pool.Run([] {}), kErrBusy);

  callers.emplace_back([&] { EXPECT_FALSE(pool.Run([&] { record("ahead"); }, Lane::kAhead)); });
  ASSERT_TRUE(Eventually([&] { return pool.InFlight() == 3; }));
  bool extra_ran = false;
  EXPECT_EQ(pool.Run([&] { extra_ran = true; }, Lane::kAhead), kErrBusy);
  EXPECT_FALSE(extra_ran);

  gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"ahead", "ordinary"}));
  EXPECT_EQ(pool.InFlight(), 0);
}

// Without an ahead queue an ahead job waits with the ordinary ones.
TEST(PoolTest, WithoutAnAheadQueueAheadJobsAreOrdinary) {
  Pool pool(1, 1, 0);
  Gate gate;
  std::atomic<int> ran{0};
  auto callers = Occupy(pool, 1, gate, &ran);
  callers.emplace_back([&] { EXPECT_FALSE(pool.Run([&] { ++ran; }, Lane::kAhead)); });
  ASSERT_TRUE(Eventually([&] { return pool.InFlight() == 2; }));
  EXPECT_EQ(pool.Run([] {}, Lane::kAhead), kErrBusy);
  gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(PoolTest, OddSizesAreMadeSound) {
  Pool pool(0, -5, -1);
  EXPECT_EQ(pool.workers(), 1);
  EXPECT_EQ(pool.queue(), 0);
  EXPECT_EQ(pool.ahead_queue(), 0);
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
  auto callers = Occupy(*pool, 1, gate, &ran);
  EXPECT_EQ(Compare(*hash, "correct horse"), kErrBusy);
  EXPECT_EQ(Hash("x", 4).error(), kErrBusy);
  EXPECT_EQ(kErrBusy.HttpStatus(), 429);
  {
    // A thread in an AheadLane waits in the ahead queue (room for 4 by
    // default) and runs once the worker is free.
    EXPECT_EQ(AheadLane::Current(), Lane::kOrdinary);
    std::thread ahead([&] {
      AheadLane lane;
      EXPECT_EQ(AheadLane::Current(), Lane::kAhead);
      {
        AheadLane not_ahead(false);
        EXPECT_EQ(AheadLane::Current(), Lane::kAhead) << "an inner scope without it keeps the outer lane";
      }
      EXPECT_FALSE(Compare(*hash, "correct horse"));
    });
    ASSERT_TRUE(Eventually([&] { return pool->InFlight() == 2; }));
    EXPECT_EQ(Compare(*hash, "correct horse"), kErrBusy) << "the others are still turned away";
    gate.Open();
    ahead.join();
    EXPECT_EQ(AheadLane::Current(), Lane::kOrdinary);
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), 1);

  Gate second;
  callers = Occupy(*pool, 1, second, &ran);
  // A new size takes effect for the next job while the old pool finishes its own.
  ConfigurePool(2, 1);
  EXPECT_FALSE(Compare(*hash, "correct horse"));
  EXPECT_EQ(SharedPool()->workers(), 2);
  second.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace bcrypt
