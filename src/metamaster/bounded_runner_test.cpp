#include "metamaster/bounded_runner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_test_util.h"

namespace metamaster {
namespace {

using base::testing::Eventually;
using base::testing::Gate;

// Tasks that each wait for their own gate, noting the order they started in.
struct HeldTasks {
  std::mutex mu;
  std::vector<std::string> started;
  std::vector<std::shared_ptr<Gate>> gates;
  std::atomic<int> finished{0};

  std::function<void()> Task(const std::string& name) {
    auto gate = std::make_shared<Gate>();
    gates.push_back(gate);
    return [this, name, gate] {
      {
        std::lock_guard l(mu);
        started.push_back(name);
      }
      gate->Wait();
      finished++;
    };
  }
  std::size_t Started() {
    std::lock_guard l(mu);
    return started.size();
  }
};

// However many tasks are handed over, no more than the bound run at once, on
// no more threads than the bound; an urgent task goes before the others that
// wait; the threads end once no task waits, and come again with the next.
TEST(BoundedRunner, RunsAtMostTheBoundAtOnceUrgentOnesFirst) {
  BoundedRunner runner([] { return 2; });
  HeldTasks t;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(runner.Post(t.Task("t" + std::to_string(i))));
  ASSERT_TRUE(Eventually([&] { return t.Started() == 2; }));
  ASSERT_TRUE(runner.Post(t.Task("urgent"), true));
  EXPECT_EQ(runner.counts().running, 2u);
  EXPECT_EQ(runner.counts().threads, 2u);

  // Each task let go makes room for exactly one more.
  for (std::size_t i = 0; i < t.gates.size(); i++) {
    t.gates[i]->Open();
    if (i + 2 < t.gates.size()) {
      ASSERT_TRUE(Eventually([&] { return t.Started() == i + 3; })) << i;
    }
  }
  ASSERT_TRUE(Eventually([&] { return t.finished.load() == 6; }));
  EXPECT_EQ(t.started, (std::vector<std::string>{"t0", "t1", "urgent", "t2", "t3", "t4"}));
  EXPECT_EQ(runner.counts().most, 2u);
  EXPECT_EQ(runner.counts().started, 2u);
  ASSERT_TRUE(Eventually([&] { return runner.counts().threads == 0; }));

  // Idle, it holds no thread; the next task starts one.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.Post([&] { ran = true; }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(runner.counts().started, 3u);
}

// A bound read as 0 still runs the tasks, one at a time; a runner destroyed
// while its tasks wait lets them finish.
TEST(BoundedRunner, ABoundOfNoneRunsOneAtATimeAndTasksOutliveTheRunner) {
  HeldTasks t;
  {
    BoundedRunner runner([] { return 0; });
    ASSERT_TRUE(runner.Post(t.Task("a")));
    ASSERT_TRUE(runner.Post(t.Task("b")));
    ASSERT_TRUE(Eventually([&] { return t.Started() == 1; }));
    EXPECT_EQ(runner.counts().threads, 1u);
  }
  for (auto& g : t.gates) g->Open();
  ASSERT_TRUE(Eventually([&] { return t.finished.load() == 2; }));
  EXPECT_EQ(t.started, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace metamaster
