/*
 * Runs keyed turns on a bounded set of threads, with `entries_` holding each key's turn and state
 * and `due_` ordering the keys that wait, by due time. A key is in `due_` exactly while its turn
 * is not running, so a due time changes only by erasing the old pair and inserting the new one.
 * Add, Wake and Remove on a running key just leave notes in its entry, which the worker settles
 * once the turn returns. One mutex guards all of this and is released while a turn runs.
 */
#include "base/turn_pool.h"

#include <algorithm>
#include <system_error>

namespace base {

TurnPool::TurnPool(std::size_t threads) : max_threads_(std::max<std::size_t>(1, threads)) {}

// Swaps the handles out under the lock but joins without it, because each worker must take `mu_`
// again to see `stopping_`.
TurnPool::~TurnPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void TurnPool::SetThreads(std::size_t threads) {
  {
    std::lock_guard<std::mutex> l(mu_);
    max_threads_ = std::max<std::size_t>(1, threads);
    startThreadsLocked();
  }
  // Waiting threads must wake too: one above a lowered bound ends only when it passes the check at
  // the top of its loop.
  work_cv_.notify_all();
}

bool TurnPool::startThreadLocked() {
  try {
    threads_.emplace_back([this] { work(); });
    ++started_;
    return true;
  } catch (const std::system_error&) {
    // No thread to be had now: the threads there are run the turns, and the
    // next Add tries again.
    return false;
  }
}

void TurnPool::startThreadsLocked() {
  while (started_ < max_threads_ && started_ < entries_.size()) {
    if (!startThreadLocked()) return;
  }
}

void TurnPool::enqueueLocked(const void* key, Entry& e) { due_.emplace(e.due, key); }

void TurnPool::Add(const void* key, Duration delay, Turn turn) {
  const auto due = Clock::now() + std::chrono::nanoseconds(std::max<Duration>(0, delay));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    auto [it, added] = entries_.try_emplace(key);
    Entry& e = it->second;
    // A running key is not in `due_`, so the new turn is parked in `next`; clearing `dropped` lets
    // it outlive an earlier Remove.
    if (e.running) {
      e.dropped = false;
      e.next = std::move(turn);
      e.next_due = due;
    } else {
      // The set finds the pair by its old due time, so this must come before `e.due` is
      // overwritten.
      if (!added) due_.erase({e.due, key});
      e.turn = std::move(turn);
      e.due = due;
      enqueueLocked(key, e);
    }
    startThreadsLocked();
  }
  work_cv_.notify_all();
}

TurnPool::Clock::time_point TurnPool::wokenDueLocked() {
  // The first Wake gives the clock's minimum plus 1 ns, the second plus 2 ns, so woken turns sort
  // by wake order and before any real time.
  return Clock::time_point::min() + std::chrono::nanoseconds(++woken_);
}

bool TurnPool::wokenLocked(Clock::time_point due) const {
  return due <= Clock::time_point::min() + std::chrono::nanoseconds(woken_);
}

void TurnPool::Wake(const void* key) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.running) {
      // Due as soon as the run under way returns, ahead of the others.
      if (!e.next_due || !wokenLocked(*e.next_due)) e.next_due = wokenDueLocked();
      return;
    }
    if (wokenLocked(e.due)) return;
    due_.erase({e.due, key});
    e.due = wokenDueLocked();
    enqueueLocked(key, e);
  }
  work_cv_.notify_all();
}

void TurnPool::Remove(const void* key) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (!it->second.running) {
    due_.erase({it->second.due, key});
    entries_.erase(it);
    return;
  }
  it->second.dropped = true;
  it->second.next.reset();
  // The worker erases the entry or clears `running` under the lock, and either one ends this wait.
  done_cv_.wait(l, [&] { return !entries_.contains(key) || !entries_.at(key).running; });
  // A turn added after the drop (by another thread) stays.
}

bool TurnPool::Holds(const void* key) const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.contains(key);
}

std::size_t TurnPool::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

std::size_t TurnPool::Started() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

void TurnPool::work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stopping_) return;
    if (started_ > max_threads_) {
      --started_;
      return;
    }
    if (due_.empty()) {
      work_cv_.wait(l);
      continue;
    }
    // Copies the pair, since the set element may be erased by others during the wait below and is
    // erased here before the turn runs.
    const auto [when, key] = *due_.begin();
    if (when > Clock::now()) {
      work_cv_.wait_until(l, when);
      continue;
    }
    due_.erase(due_.begin());
    Entry& e = entries_.at(key);
    e.running = true;
    Turn turn = e.turn;
    // Another thread takes the next due turn while this one runs.
    if (!due_.empty()) work_cv_.notify_one();
    l.unlock();
    std::optional<Duration> next;
    try {
      next = turn();
    } catch (...) {
      next.reset();  // a turn that throws leaves the pool
    }
    turn = nullptr;  // what it holds goes before the lock is taken again
    l.lock();
    // The entry is still there: Remove leaves a running entry for this thread to erase.
    auto it = entries_.find(key);
    Entry& done = it->second;
    done.running = false;
    // Checked before `dropped`, as Remove clears `next`: one found here was added after any drop.
    if (done.next) {
      done.turn = std::move(*done.next);
      done.due = done.next_due.value_or(Clock::now());
      done.next.reset();
      done.next_due.reset();
      enqueueLocked(key, done);
    } else if (done.dropped || !next) {
      entries_.erase(it);
    } else {
      done.due = Clock::now() + std::chrono::nanoseconds(std::max<Duration>(0, *next));
      if (done.next_due && *done.next_due < done.due) done.due = *done.next_due;  // woken meanwhile
      done.next_due.reset();
      enqueueLocked(key, done);
    }
    done_cv_.notify_all();
  }
}

Duration Backoff(Duration first, unsigned failures, Duration most) {
  first = std::max<Duration>(first, 1);
  most = std::max(first, most);
  Duration d = first;
  // Comparing with half of `most` avoids overflow in the doubling. With first 100, most 1000 and 5
  // failures: 200, 400, 800, then 1000.
  for (unsigned i = 1; i < failures && d < most; ++i) d = d > most / 2 ? most : 2 * d;
  return d;
}

}  // namespace base
