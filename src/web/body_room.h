// The room all request bodies being read or served may take at once
// (`max_buffered_body_bytes`): a request takes room for its body as it is
// admitted (a body of stated length at once, a chunked one as it grows) and
// gives it back when its answer has been set; a body that would take the
// bytes held past the most is refused (the connection answers 503).
//
// Thread safety: one room is shared by every serving thread; Take and Give
// may be called from any of them at once. Each request's own count
// (`held`) belongs to the thread serving it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace web {

class BodyRoom {
 public:
  // `most`: 0 for no cap.
  explicit BodyRoom(std::size_t most) : most_(most) {}

  // Has the room held by one request, `held`, grow to `bytes` (nothing
  // when it holds that much already); false, and `held` unchanged, when
  // that would pass the most.
  bool Take(std::size_t& held, std::size_t bytes);
  // Gives back all that `held` holds and sets it to 0.
  void Give(std::size_t& held) {
    if (held == 0) return;
    taken_.fetch_sub(held, std::memory_order_relaxed);
    held = 0;
  }

 private:
  // Logs, at most once a minute, that a body was refused for want of room.
  void LogFull(std::size_t taken);

  const std::size_t most_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::int64_t> full_logged_{0};
};

}  // namespace web
