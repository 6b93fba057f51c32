// The threads that password hashing runs on.
//
// bcrypt is slow on purpose (tens of milliseconds per password), so hashing
// on the request threads would let a burst of sign-ins take every core from
// the requests that hash nothing. A `Pool` runs the hashing on a few worker
// threads of its own with a short queue in front; a job that finds every
// worker busy and the queue full is refused at once with kErrBusy (HTTP 429)
// instead of waiting.
//
// The process has one shared pool (SharedPool), which bcrypt::Hash and
// bcrypt::Compare use; the server start-up sizes it from the configuration
// with ConfigurePool. Until then it has the default size.
//
// Thread safety: Run may be called from any number of threads at once;
// ConfigurePool and SharedPool too (a pool replaced while jobs run on it
// finishes them first).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace bcrypt {

// 429: every worker is busy and the queue is full.
extern const base::Error kErrBusy;

class Pool {
 public:
  // `workers` threads (at least 1) and room for `queue` waiting jobs
  // (at least 0).
  Pool(int workers, int queue);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `job` on a worker and returns when it has run; kErrBusy without
  // running it when workers + queue jobs are already in the pool.
  base::Error Run(const std::function<void()>& job);

  // Jobs running or waiting now.
  int InFlight() const;
  int workers() const { return static_cast<int>(threads_.size()); }
  int queue() const { return queue_; }

 private:
  struct Job;
  void Work();

  const int queue_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> waiting_;
  int in_flight_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The default number of workers: a quarter of the cores, at least 1.
int DefaultWorkers();
inline constexpr int kDefaultQueue = 16;

// The process's pool.
std::shared_ptr<Pool> SharedPool();
// Replaces the process's pool: `workers` <= 0 means DefaultWorkers(), a
// negative `queue` means none.
void ConfigurePool(int workers, int queue);

}  // namespace bcrypt
