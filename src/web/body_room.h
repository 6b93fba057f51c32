// The room request bodies being read or served may take at once: in all
// (`max_buffered_body_bytes`), from one client address
// (`max_body_bytes_per_address`), and by requests without a signed-in
// session (`max_unsigned_body_bytes`). A request takes room as its body's
// bytes arrive (what its buffer holds, never what its header announces) and
// gives it back when its answer has been set; a body that would take the
// bytes held past one of the limits is refused (the connection answers 503).
// So a client that announces large bodies and sends little of them holds
// little, and one address, or anonymous clients together, can take only
// their share.
//
// Thread safety: one room is shared by every serving thread; Take and Give
// may be called from any of them at once. Each request's own Hold belongs to
// the thread serving it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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
  // Gives back all that `hold` holds and sets it to 0.
  void Give(Hold& hold, std::string_view host);

 private:
  // Logs, at most once a minute, that a body was refused for want of room.
  void LogFull(std::string_view which, std::size_t taken);

  const Limits limits_;
  std::mutex mu_;
  std::size_t taken_ = 0;           // mu_
  std::size_t unsigned_taken_ = 0;  // mu_
  std::map<std::string, std::size_t, std::less<>> by_address_;  // mu_; no entry: 0
  std::atomic<std::int64_t> full_logged_{0};
};

}  // namespace web
