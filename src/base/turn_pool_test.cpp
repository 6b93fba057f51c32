#include "base/turn_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_test_util.h"

namespace base {
namespace {

// A gate the turns wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --waiting;
  }
  void AwaitWaiting(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return waiting >= n; });
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(TurnPool, ManyKeysRunOnNoMoreThreadsThanItsBound) {
  TurnPool pool(3);
  Gate gate;
  std::atomic<int> at_once{0}, most{0}, runs{0};
  std::vector<int> keys(40);
  std::mutex done_mu;
  std::condition_variable done_cv;
  for (auto& k : keys) {
    pool.Add(&k, 0, [&]() -> std::optional<Duration> {
      const int now = ++at_once;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.Wait();
      --at_once;
      {
        std::lock_guard l(done_mu);
        ++runs;
      }
      done_cv.notify_all();
      return std::nullopt;  // one turn each
    });
  }
  gate.AwaitWaiting(3);
  EXPECT_EQ(pool.Started(), 3u);
  gate.Open();
  {
    std::unique_lock l(done_mu);
    done_cv.wait(l, [&] { return runs.load() == 40; });
  }
  EXPECT_EQ(most.load(), 3);
  EXPECT_LE(pool.Started(), 3u);
  // Every turn answered nothing and leaves once the pool has its answer.
  EXPECT_TRUE(base::testing::Eventually([&] { return pool.Size() == 0; })) << pool.Size();
}

TEST(TurnPool, RemoveWaitsForTheRunUnderWayAndTheTurnNeverRunsAgain) {
  TurnPool pool(2);
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  int key = 0;
  pool.Add(&key, 0, [&]() -> std::optional<Duration> {
    ++runs;
    gate.Wait();
    returned = true;
    return 0;  // again at once, unless removed
  });
  gate.AwaitWaiting(1);
  std::atomic<bool> removed{false}, returned_before_removed{false};
  std::thread remover([&] {
    pool.Remove(&key);
    returned_before_removed = returned.load();
    removed = true;
  });
  // Remove cannot return while the turn is held at the gate.
  EXPECT_FALSE(removed.load());
  pool.Wake(&key);  // due at once after this run, but removed
  gate.Open();
  remover.join();
  EXPECT_TRUE(returned_before_removed.load());
  EXPECT_FALSE(pool.Holds(&key));
  const int seen = runs.load();
  // Another key's turn runs after it: the removed one did not come back.
  int other = 0;
  std::atomic<bool> other_ran{false};
  pool.Add(&other, 0, [&]() -> std::optional<Duration> {
    other_ran = true;
    return std::nullopt;
  });
  ASSERT_TRUE(base::testing::Eventually([&] { return other_ran.load() && pool.Size() == 0; }));
  EXPECT_EQ(runs.load(), seen);
}

TEST(TurnPool, WakeBringsAFarTurnForwardAndAddReplacesIt) {
  TurnPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<char> seen;
  auto mark = [&](char c) {
    std::lock_guard l(mu);
    seen.push_back(c);
    cv.notify_all();
  };
  int a = 0, b = 0;
  pool.Add(&a, 3600 * kSecond, [&]() -> std::optional<Duration> {
    mark('a');
    return std::nullopt;
  });
  pool.Add(&b, 3600 * kSecond, [&]() -> std::optional<Duration> {
    mark('x');  // replaced below: never runs
    return std::nullopt;
  });
  pool.Add(&b, 3600 * kSecond, [&]() -> std::optional<Duration> {
    mark('b');
    return std::nullopt;
  });
  EXPECT_EQ(pool.Size(), 2u);
  pool.Wake(&b);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !seen.empty(); });
  }
  pool.Wake(&a);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return seen.size() == 2; });
  }
  EXPECT_EQ(seen, (std::vector<char>{'b', 'a'}));
  ASSERT_TRUE(base::testing::Eventually([&] { return pool.Size() == 0; }));
  pool.Wake(&a);  // gone: nothing
  EXPECT_EQ(pool.Size(), 0u);
}

// A woken turn runs before turns that merely fell due earlier: one that
// someone waits for does not wait behind many that nobody waits for.
TEST(TurnPool, AWokenTurnRunsBeforeTurnsThatMerelyFellDue) {
  TurnPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<char> seen;
  bool release = false;
  auto mark = [&](char c) {
    std::lock_guard l(mu);
    seen.push_back(c);
    cv.notify_all();
  };
  int hold = 0, a = 0, b = 0, c = 0;
  pool.Add(&hold, 0, [&]() -> std::optional<Duration> {
    mark('h');
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return std::nullopt;
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !seen.empty(); });
  }
  // The one thread is busy: a and b fall due, then c and b are woken.
  auto once = [&](char name) {
    return [&mark, name]() -> std::optional<Duration> {
      mark(name);
      return std::nullopt;
    };
  };
  pool.Add(&a, 0, once('a'));
  pool.Add(&b, 0, once('b'));
  pool.Add(&c, 3600 * kSecond, once('c'));
  pool.Wake(&c);
  pool.Wake(&b);
  pool.Wake(&b);  // woken already: keeps its place
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return seen.size() == 4; });
  }
  EXPECT_EQ(seen, (std::vector<char>{'h', 'c', 'b', 'a'}));
}

}  // namespace
}  // namespace base
