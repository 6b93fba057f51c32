// The threads that password hashing runs on.
//
// bcrypt is slow on purpose (tens of milliseconds per password), so hashing
// on the request threads would let a burst of sign-ins take every core from
// the requests that hash nothing. A `Pool` runs the hashing on a few worker
// threads of its own with a short queue in front; a job that finds every
// worker busy and the queue full is refused at once with kErrBusy (HTTP 429)
// instead of waiting.
//
// A job may also be asked for in the ahead lane (Lane::kAhead): it waits in a
// short queue of its own that the workers empty first, so that however many
// ordinary jobs fill the ordinary queue, an ahead job waits at most for the
// jobs running now and the ahead jobs before it. An ahead job that finds its
// own queue full is taken as an ordinary one. The console asks for it for
// the sign-ins of a browser that signed in to the account before (its
// known-browser marker), so that a flood of other sign-ins does not turn the
// owner away.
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

// Where a job waits for a worker.
enum class Lane { kOrdinary, kAhead };

class Pool {
 public:
  // `workers` threads (at least 1), room for `queue` waiting ordinary jobs
  // and for `ahead_queue` waiting ahead jobs (each at least 0).
  Pool(int workers, int queue, int ahead_queue = 0);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `job` on a worker and returns when it has run; kErrBusy without
  // running it when there is no room for it: an ordinary job finds room
  // while fewer than workers + queue jobs run or wait in the ordinary
  // queue; an ahead job while fewer than ahead_queue wait in the ahead
  // queue, else as an ordinary job.
  base::Error Run(const std::function<void()>& job, Lane lane = Lane::kOrdinary);

  // Jobs running or waiting now (in either queue).
  int InFlight() const;
  int workers() const { return static_cast<int>(threads_.size()); }
  int queue() const { return queue_; }
  int ahead_queue() const { return ahead_queue_; }

 private:
  struct Job;
  void Work();

  const int queue_;
  const int ahead_queue_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> waiting_;  // ordinary jobs, in order of arrival
  std::deque<Job*> ahead_;    // ahead jobs, taken before any ordinary one
  int in_flight_ = 0;         // running and waiting, both queues
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The default number of workers: a quarter of the cores, at least 1.
int DefaultWorkers();
inline constexpr int kDefaultQueue = 16;
inline constexpr int kDefaultAheadQueue = 4;

// The process's pool.
std::shared_ptr<Pool> SharedPool();
// Replaces the process's pool: `workers` <= 0 means DefaultWorkers(), a
// negative `queue` or `ahead_queue` means none.
void ConfigurePool(int workers, int queue, int ahead_queue = kDefaultAheadQueue);

// While one lives on a thread (and was made with `ahead` set), the hashings
// that thread asks the shared pool for (bcrypt::Hash, bcrypt::Compare) go in
// the ahead lane. Request handlers make one around the password work of a
// browser that holds the account's known-browser marker. One made with
// `ahead` unset changes nothing; each gives back the lane it found.
class AheadLane {
 public:
  explicit AheadLane(bool ahead = true);
  ~AheadLane();
  AheadLane(const AheadLane&) = delete;
  AheadLane& operator=(const AheadLane&) = delete;

  // The lane the calling thread's hashings take now.
  static Lane Current();

 private:
  Lane before_;
};

}  // namespace bcrypt
