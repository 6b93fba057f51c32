#include "metamaster/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/wait_test_util.h"
#include "http/client/exchange.h"

namespace metamaster {
namespace {

using base::testing::Eventually;

// Two places, two waiting: the fifth call is refused at once, the waiting
// ones get the places given back in the order they came, and each given-back
// place goes to exactly one of them.
TEST(CallGate, WaitingCallsTakeFreedPlacesInOrderAndOneMoreIsRefused) {
  auto gate = std::make_shared<CallGate>(2, 2);
  std::optional<CallGate::Pass> first, second;
  {
    auto a = gate->Enter();
    auto b = gate->Enter();
    ASSERT_TRUE(a && b);
    first.emplace(std::move(*a));
    second.emplace(std::move(*b));
  }
  EXPECT_EQ(gate->running(), 2u);

  std::mutex mu;
  std::vector<int> admitted;
  std::vector<std::optional<CallGate::Pass>> passes(2);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; i++) {
    // Each waiter queues only after the one before it, so the order is known.
    ASSERT_TRUE(Eventually([&] { return gate->waiting() == static_cast<std::size_t>(i); }));
    waiters.emplace_back([&, i] {
      auto p = gate->Enter();
      ASSERT_TRUE(p);
      std::lock_guard<std::mutex> l(mu);
      admitted.push_back(i);
      passes[i].emplace(std::move(*p));
    });
  }
  ASSERT_TRUE(Eventually([&] { return gate->waiting() == 2; }));

  auto refused = gate->Enter();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrClusterBusy));
  EXPECT_EQ(refused.error().HttpStatus(), 503);

  first.reset();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return admitted.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(admitted, std::vector<int>{0});
  }
  EXPECT_EQ(gate->running(), 2u);
  EXPECT_EQ(gate->waiting(), 1u);

  second.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate->running(), 2u);
  EXPECT_EQ(gate->waiting(), 0u);

  passes.clear();
  EXPECT_EQ(gate->running(), 0u);
  auto again = gate->Enter();
  EXPECT_TRUE(again);
  EXPECT_EQ(gate->running(), 1u);
}

// Many callers through a small gate: never more than its places at once,
// and every call gets through.
TEST(CallGate, ManyCallersNeverPassThePlaces) {
  constexpr int kCallers = 16, kCalls = 200;
  auto gate = std::make_shared<CallGate>(3, kCallers);
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&] {
      for (int n = 0; n < kCalls; n++) {
        auto p = gate->Enter();
        ASSERT_TRUE(p);
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), kCallers * kCalls);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(gate->running(), 0u);
  EXPECT_EQ(gate->waiting(), 0u);
}

// A call whose deadline passes while it waits leaves the line with a
// time-out, and the place given back later goes to the next call in line,
// not to the one that left.
TEST(CallGate, AWaitingCallGivesUpAtItsDeadline) {
  auto gate = std::make_shared<CallGate>(1, 2);
  auto held = gate->Enter();
  ASSERT_TRUE(held);

  // Already passed: no wait at all.
  auto late = gate->Enter(std::chrono::steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrCallQueueTimeout());
  EXPECT_TRUE(http::client::IsTimeout(late.error()));
  EXPECT_EQ(gate->waiting(), 0u);

  std::optional<base::Result<CallGate::Pass>> patient;
  std::thread in_line([&] { patient.emplace(gate->Enter()); });
  ASSERT_TRUE(Eventually([&] { return gate->waiting() == 1; }));
  // Behind it, a call with a short limit waits, gives up, and leaves.
  auto short_limit = gate->Enter(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(short_limit);
  EXPECT_EQ(short_limit.error(), ErrCallQueueTimeout());
  EXPECT_EQ(gate->waiting(), 1u);

  std::optional<base::Result<CallGate::Pass>> with_time;
  std::thread behind([&] { with_time.emplace(gate->Enter(std::chrono::steady_clock::now() + std::chrono::hours(1))); });
  ASSERT_TRUE(Eventually([&] { return gate->waiting() == 2; }));
  { CallGate::Pass gone = std::move(*held); }  // gives the place back
  in_line.join();
  ASSERT_TRUE(patient && *patient);
  EXPECT_EQ(gate->waiting(), 1u);
  patient.reset();  // gives its place to the call behind it
  behind.join();
  ASSERT_TRUE(with_time && *with_time);
  EXPECT_EQ(gate->running(), 1u);
  with_time.reset();
  EXPECT_EQ(gate->running(), 0u);
}

TEST(CallGate, NoPlacesMeansNoBound) {
  auto gate = std::make_shared<CallGate>(0, 0);
  std::vector<CallGate::Pass> passes;
  for (int i = 0; i < 100; i++) {
    auto p = gate->Enter();
    ASSERT_TRUE(p);
    passes.push_back(std::move(*p));
  }
  EXPECT_EQ(gate->running(), 0u);
}

}  // namespace
}  // namespace metamaster
