// Each client address's share of the requests in handlers at once (the
// server's `max_handlers_per_address`): a connection whose request is ready
// for its handler (or its header for the head check) while its address has
// its share running waits apart, holding no thread, and is handed the place
// of the first of its address's handlers to return, first come first
// served. So a few addresses, however many requests they pipeline, hold at
// most their shares of the serving threads, and every other client is
// served beside them.
//
// Thread safety: one share is kept for the whole server; Enter and Leave
// may be called from any serving thread at once.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

class Connection;

class HandlerShare {
 public:
  // `per_address`: requests of one address in handlers at once; 0: no cap.
  explicit HandlerShare(std::size_t per_address) : per_address_(per_address) {}

  // Has `c`, from `host`, take a place of its address: true if it may run
  // its handler now; false when the address has its share running: `c`
  // waits, and the caller lets go of it (it is resumed through Leave).
  bool Enter(std::string_view host, Connection* c);
  // A handler of `host` has returned: the first connection of its address
  // waiting for a place, given that place (it runs its handler without
  // entering again), or null when none waits and the place is free.
  Connection* Leave(std::string_view host);

 private:
  struct Address {
    std::size_t running = 0;
    std::deque<Connection*> waiting;
  };
  const std::size_t per_address_;
  std::mutex mu_;
  std::unordered_map<std::string, Address> by_address_;  // mu_; no entry: none running
};

}  // namespace web
