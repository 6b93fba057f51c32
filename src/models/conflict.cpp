/*
 * Holds the process-wide retry settings, neither of them ever below zero, and draws pauses from
 * whichever settings the caller passes in.
 */
#include "models/conflict.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace models {

namespace {

std::atomic<int> g_times{ConflictRetry{}.times};
std::atomic<base::Duration> g_pause{ConflictRetry{}.pause};

}  // namespace

void SetConflictRetry(ConflictRetry r) {
  g_times.store(std::max(r.times, 0));
  g_pause.store(std::max<base::Duration>(r.pause, 0));
}

ConflictRetry CurrentConflictRetry() { return ConflictRetry{g_times.load(), g_pause.load()}; }

base::Duration ConflictPause(const ConflictRetry& r, int again) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const base::Duration mean = r.pause * std::max(again, 1);
  if (mean <= 0) return 0;
  // A pause of 20 ms with again = 2 gives a mean of 40 ms, drawn from 20 to 60.
  std::uniform_int_distribution<base::Duration> d(mean / 2, mean + mean / 2);
  return d(rng);
}

}  // namespace models
