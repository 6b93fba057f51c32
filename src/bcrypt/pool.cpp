/*
 * Runs callers' jobs on a fixed set of worker threads while each caller blocks in Run until its
 * job is done. Two queues feed the workers, the ahead one first, and a job that finds no room is
 * refused at once. The process shares one pool, made on first use and replaceable at run time;
 * shared ownership keeps a replaced pool alive for callers still using it.
 */
#include "bcrypt/pool.h"

#include <algorithm>
#include <utility>

namespace bcrypt {

const base::Error kErrBusy =
    base::Error::Http(429, "The server is busy checking other passwords; please try again in a moment.");

// Lives on the stack of the caller in Run, so the queues hold plain pointers to it.
struct Pool::Job {
  const std::function<void()>* fn = nullptr;
  bool done = false;
  std::condition_variable finished;
};

Pool::Pool(int workers, int queue, int ahead_queue)
    : queue_(std::max(queue, 0)), ahead_queue_(std::max(ahead_queue, 0)) {
  const int n = std::max(workers, 1);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

base::Error Pool::Run(const std::function<void()>& job, Lane lane) {
  Job j;
  j.fn = &job;
  std::unique_lock<std::mutex> l(mu_);
  // Ahead jobs waiting in their own queue take no ordinary room.
  const int ordinary = in_flight_ - static_cast<int>(ahead_.size());
  // An ahead job that finds its own queue full still competes for ordinary room below.
  if (lane == Lane::kAhead && static_cast<int>(ahead_.size()) < ahead_queue_) {
    ahead_.push_back(&j);
  } else if (ordinary < workers() + queue_) {
    waiting_.push_back(&j);
  } else {
    return kErrBusy;
  }
  ++in_flight_;
  wake_.notify_one();
  j.finished.wait(l, [&j] { return j.done; });
  return {};
}

int Pool::InFlight() const {
  std::lock_guard<std::mutex> l(mu_);
  return in_flight_;
}

void Pool::Work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    wake_.wait(l, [this] { return stop_ || !waiting_.empty() || !ahead_.empty(); });
    // Jobs already taken in are finished even when the pool is stopping:
    // their callers wait for them.
    if (waiting_.empty() && ahead_.empty()) return;
    std::deque<Job*>& from = ahead_.empty() ? waiting_ : ahead_;
    Job* j = from.front();
    from.pop_front();
    l.unlock();
    (*j->fn)();
    l.lock();
    --in_flight_;
    j->done = true;
    // Notified with the lock held: the caller cannot return from Run and destroy the job, with its
    // condition variable, until this thread lets go.
    j->finished.notify_one();
  }
}

int DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  // A quarter of the cores, so 16 give 4 workers; below 4, or when the count is unknown and
  // reported as 0, there is one.
  return std::max(1, static_cast<int>(cores / 4));
}

namespace {

thread_local Lane t_lane = Lane::kOrdinary;

std::mutex g_pool_mu;
std::shared_ptr<Pool>& PoolSlot() {
  static std::shared_ptr<Pool> pool;
  return pool;
}

}  // namespace

std::shared_ptr<Pool> SharedPool() {
  std::lock_guard<std::mutex> l(g_pool_mu);
  auto& p = PoolSlot();
  if (!p) p = std::make_shared<Pool>(DefaultWorkers(), kDefaultQueue, kDefaultAheadQueue);
  return p;
}

void ConfigurePool(int workers, int queue, int ahead_queue) {
  // Built before the lock is taken, so SharedPool callers do not wait while threads start.
  auto fresh = std::make_shared<Pool>(workers <= 0 ? DefaultWorkers() : workers, std::max(queue, 0),
                                      std::max(ahead_queue, 0));
  // Declared outside the locked block, because ending the old pool joins its workers and must not
  // hold up `g_pool_mu`.
  std::shared_ptr<Pool> old;
  {
    std::lock_guard<std::mutex> l(g_pool_mu);
    old = std::exchange(PoolSlot(), std::move(fresh));
  }
  // `old` ends here unless a caller still runs a job on it; that caller then
  // ends it after its job.
}

// Passing false keeps the current lane, and restoring the saved one lets these objects nest.
AheadLane::AheadLane(bool ahead) : before_(t_lane) {
  if (ahead) t_lane = Lane::kAhead;
}
AheadLane::~AheadLane() { t_lane = before_; }
Lane AheadLane::Current() { return t_lane; }

}  // namespace bcrypt
