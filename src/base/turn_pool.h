// TurnPool: a few threads that run many keyed, timed turns.
//
// Each key (the address of whatever owns the turn) holds one turn at a time:
// a function run when its time comes, which answers how long to wait before
// it runs again, or nothing to leave the pool. However many keys there are,
// at most `threads` turns run at once and the pool never holds more threads
// than that: work that would otherwise keep a thread (and its connection)
// of its own for each of many peers takes its turn here instead. Woken
// turns (Wake) run first, in the order they were woken; the other due turns
// follow in the order they fell due.
//
// Thread safety: every member may be called from any thread at once, and
// from inside a turn, except that a turn must not Remove its own key (it
// leaves by answering nothing). Threads start as keys come, up to the bound,
// and stay until the pool goes. The destructor stops them once the turns
// that run have returned; the pending ones are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"

namespace base {

class TurnPool {
 public:
  // How long to wait before the next turn; nothing: the key leaves the pool.
  using Turn = std::function<std::optional<Duration>()>;

  explicit TurnPool(std::size_t threads);
  ~TurnPool();
  TurnPool(const TurnPool&) = delete;
  TurnPool& operator=(const TurnPool&) = delete;

  // The most threads the pool runs turns on (at least 1). Lowering it takes
  // effect as threads finish their turns; raising it, as turns fall due.
  void SetThreads(std::size_t threads);

  // Gives `key` the turn `turn`, to run after `delay`. A key that holds a
  // turn already has it replaced (one running now finishes first, and then
  // the new one is due after `delay`).
  void Add(const void* key, Duration delay, Turn turn);
  // Makes the key's turn due now, ahead of the turns that merely fell due
  // (woken ones run in the order they were woken): a turn someone waits
  // for does not wait behind many that nobody waits for. Nothing for a key
  // that holds none.
  void Wake(const void* key);
  // Drops the key's turn and waits until a run of it that is under way has
  // returned; afterwards the key's turn never runs.
  void Remove(const void* key);
  // Whether the key holds a turn.
  bool Holds(const void* key) const;
  // How many keys hold a turn.
  std::size_t Size() const;
  // How many threads the pool has started and not yet ended.
  std::size_t Started() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Turn turn;
    Clock::time_point due;
    bool running = false;
    bool dropped = false;                // removed while running
    std::optional<Turn> next;            // added while running
    std::optional<Clock::time_point> next_due;
  };

  void work();
  // Starts one thread; false when none can be had.
  bool startThreadLocked();
  // Starts threads until there are as many as keys, or the bound.
  void startThreadsLocked();
  void enqueueLocked(const void* key, Entry& e);
  // The time a turn woken now is given: before every real time, after
  // the turns woken earlier.
  Clock::time_point wokenDueLocked();
  bool wokenLocked(Clock::time_point due) const;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a turn fell due earlier, or stopping
  std::condition_variable done_cv_;  // a running turn returned
  std::map<const void*, Entry> entries_;
  std::set<std::pair<Clock::time_point, const void*>> due_;
  std::size_t max_threads_;
  std::size_t started_ = 0;
  std::uint64_t woken_ = 0;  // Wake calls so far: the order of woken turns
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The pause before the next attempt after `failures` failed ones in a row:
// `first`, doubled for each failure after the first, at most `most` (and
// never below `first`).
Duration Backoff(Duration first, unsigned failures, Duration most);

}  // namespace base
