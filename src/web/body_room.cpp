#include "web/body_room.h"

#include <chrono>

#include "base/duration.h"
#include "base/logger.h"

namespace web {

bool BodyRoom::Take(std::size_t& held, std::size_t bytes) {
  if (bytes <= held || most_ == 0) return true;
  std::size_t more = bytes - held;
  std::size_t taken = taken_.load(std::memory_order_relaxed);
  do {
    if (taken + more > most_) {
      LogFull(taken);
      return false;
    }
  } while (!taken_.compare_exchange_weak(taken, taken + more, std::memory_order_relaxed));
  held = bytes;
  return true;
}

void BodyRoom::LogFull(std::size_t taken) {
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = full_logged_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < base::kMinute) return;
  if (!full_logged_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  base::Std().Printf("http: request bodies hold {} bytes, near the most allowed; new bodies are refused with 503",
                     taken);
}

}  // namespace web
