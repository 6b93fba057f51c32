// The room requests being read or served may take at once for what they
// hold in memory, their bodies and, beyond what each connection may hold
// freely, their headers (see ServerOptions::free_header_bytes): in all
// (`max_buffered_body_bytes`), from one client address
// (`max_body_bytes_per_address`), and by requests without a signed-in
// session (`max_unsigned_body_bytes`; a request counts as such until its
// header tells otherwise). A request takes room as its bytes arrive (what
// its buffers hold, never what its header announces) and gives it back when
// its answer has been set; a request that would take the bytes held past
// one of the limits is refused (the connection answers 503). An answer
// that waits for a client that does not take it as fast as it is written
// holds room alike for its unwritten bytes (see Connection), and its
// connection is closed when that would pass a limit. So a client
// that announces large bodies and sends little of them holds little, one
// that sends large headers holds only its share, and one address, or
// anonymous clients together, can take only their share.
//
// Thread safety: one room is shared by every serving thread; Take, Give and
// SetSignedIn may be called from any of them at once. Each request's own
// Hold belongs to the thread serving it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace web {

class BodyRoom {
 public:
  // Each 0 for no cap.
  struct Limits {
    std::size_t most = 0;
    std::size_t per_address = 0;
    std::size_t unsigned_most = 0;
  };
  // What one request holds, and whether it counts as signed in.
  struct Hold {
    std::size_t bytes = 0;
    bool signed_in = false;
  };

  explicit BodyRoom(Limits limits) : limits_(limits) {}

  // Has the room held by one request from `host` grow to `bytes` (nothing
  // when it holds that much already); false, and `hold` unchanged, when that
  // would pass a limit.
  bool Take(Hold& hold, std::string_view host, std::size_t bytes);
  // Gives back all that `hold` holds and sets it to 0. Once requests have
  // given back kTrimAfter bytes, or one request kLargeHold (a long request
  // line in its copies, say), at most every kTrimEvery, the C library is
  // asked to return the memory its heaps keep free to the system: buffers
  // below the size it maps on their own (many connections' header buffers,
  // the copies of a long request line) would otherwise stay in the heap of
  // the thread that freed them after their requests end.
  void Give(Hold& hold, std::string_view host);
  // Has `hold`, and what it holds, count as signed in or not from now on.
  // What it holds counts in the share of requests not signed in again
  // even when that passes the share (it was counted there before).
  void SetSignedIn(Hold& hold, bool signed_in);

 private:
  // Logs, at most once a minute, that a request was refused for want of
  // room.
  void LogFull(std::string_view which, std::size_t taken);

  const Limits limits_;
  std::mutex mu_;
  std::size_t taken_ = 0;           // mu_
  std::size_t unsigned_taken_ = 0;  // mu_
  std::map<std::string, std::size_t, std::less<>> by_address_;  // mu_; no entry: 0
  std::atomic<std::int64_t> full_logged_{0};
  static constexpr std::size_t kTrimAfter = 32 << 20;
  static constexpr std::size_t kLargeHold = 1 << 20;
  static constexpr std::int64_t kTrimEvery = 100 * base::kMillisecond;
  std::atomic<std::size_t> given_{0};        // given back since the last trim
  std::atomic<std::int64_t> trimmed_at_{0};  // steady-clock nanoseconds
};

}  // namespace web
