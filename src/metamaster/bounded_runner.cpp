#include "metamaster/bounded_runner.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "metamaster/limits.h"

namespace metamaster {

struct BoundedRunner::State {
  explicit State(Bound b) : bound(std::move(b)) {}

  // Runs queued tasks until none waits; the thread's end is counted.
  static void Work(const std::shared_ptr<State>& self) {
    std::unique_lock l(self->mu);
    for (;;) {
      std::deque<std::function<void()>>& q = self->urgent.empty() ? self->others : self->urgent;
      // A thread beyond a bound lowered meanwhile ends too.
      if (q.empty() || self->threads > self->bound_now) break;
      std::function<void()> task = std::move(q.front());
      q.pop_front();
      self->running++;
      self->most = std::max(self->most, self->running);
      l.unlock();
      task();
      task = nullptr;  // what it holds goes before the next one runs
      l.lock();
      self->running--;
    }
    self->threads--;
  }

  const Bound bound;
  mutable std::mutex mu;
  std::size_t bound_now = 1;                 // as the last Post read it (mu)
  std::deque<std::function<void()>> urgent;  // (mu)
  std::deque<std::function<void()>> others;  // (mu)
  std::size_t threads = 0;                   // threads alive (mu)
  std::size_t running = 0;                   // of those, running a task (mu)
  std::size_t most = 0;                      // (mu)
  std::size_t started = 0;                   // (mu)
};

BoundedRunner::BoundedRunner(Bound bound) : state_(std::make_shared<State>(std::move(bound))) {}

BoundedRunner::~BoundedRunner() = default;

bool BoundedRunner::Post(std::function<void()> task, bool urgent) {
  const std::size_t bound = std::max<std::size_t>(1, state_->bound ? state_->bound() : 1);
  std::lock_guard l(state_->mu);
  state_->bound_now = bound;
  std::deque<std::function<void()>>& q = urgent ? state_->urgent : state_->others;
  q.push_back(std::move(task));
  // Threads between two tasks take the waiting ones; another starts only
  // when more wait than those.
  const std::size_t waiting = state_->urgent.size() + state_->others.size();
  if (state_->threads >= bound || waiting <= state_->threads - state_->running) return true;
  try {
    std::thread([s = state_] { State::Work(s); }).detach();
  } catch (const std::system_error&) {
    if (state_->threads > 0) return true;  // a thread of the runner takes it in turn
    q.pop_back();
    return false;
  }
  state_->threads++;
  state_->started++;
  return true;
}

BoundedRunner::Counts BoundedRunner::counts() const {
  std::lock_guard l(state_->mu);
  return {state_->running, state_->most, state_->threads, state_->started};
}

BoundedRunner& UsersCalls() {
  // Never destroyed: its threads may outlive the end of main.
  static BoundedRunner* runner = new BoundedRunner([] { return CurrentLimits().list_calls; });
  return *runner;
}

BoundedRunner& ProvisionCalls() {
  // Never destroyed: its threads may outlive the end of main.
  static BoundedRunner* runner = new BoundedRunner([] { return CurrentLimits().registrations; });
  return *runner;
}

}  // namespace metamaster
