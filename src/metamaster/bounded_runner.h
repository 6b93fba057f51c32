// BoundedRunner: runs the tasks handed to it on threads of its own, at most
// a bound of them at once, however many callers hand tasks over at once.
//
// Tasks wait in two queues, urgent ones (a caller waits for them) before the
// others, each in the order handed over. A thread starts when a task comes
// and every thread of the runner is busy, as long as the bound allows, and
// ends as soon as no task waits: an idle runner holds no thread. The bound
// is read anew each time a task is handed over, so a changed setting holds
// from the next task on (a thread beyond a lowered bound ends once its task
// is done).
//
// UsersCalls() is the process-wide runner of the cluster list's calls for
// cluster users (ListUsersOf), bounded by Limits::list_calls;
// ProvisionCalls() that of the default role requests a connection of a
// cluster left for later (Service::AddClient), bounded by
// Limits::registrations; a claimed cluster's are posted as urgent.
//
// Thread safety: Post and the counts may be called from any thread at once,
// from a task too. The threads hold the runner's state, not the runner: a
// runner may be destroyed while its tasks still run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace metamaster {

class BoundedRunner {
 public:
  using Bound = std::function<std::size_t()>;
  // `bound` tells how many threads may run tasks at once (less than 1
  // counts as 1).
  explicit BoundedRunner(Bound bound);
  ~BoundedRunner();
  BoundedRunner(const BoundedRunner&) = delete;
  BoundedRunner& operator=(const BoundedRunner&) = delete;

  // Queues `task`. False, and nothing queued, when no thread of the runner
  // runs and none could be started: the caller then runs the task itself or
  // drops it.
  bool Post(std::function<void()> task, bool urgent = false);

  // What the runner does now and did so far (for tests and benchmarks).
  struct Counts {
    std::size_t running = 0;  // tasks running now
    std::size_t most = 0;     // the most tasks that ran at once so far
    std::size_t threads = 0;  // threads alive now
    std::size_t started = 0;  // threads started so far
  };
  Counts counts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The runner of the cluster list's calls for cluster users.
BoundedRunner& UsersCalls();
// The runner of the default role requests sent after a cluster's connection.
BoundedRunner& ProvisionCalls();

}  // namespace metamaster
