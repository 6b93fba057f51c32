// One readiness set of the HTTP server: an epoll set, the connections in it
// and the serving threads that wait on it (the listener is in the server's
// first set). Each connection belongs to one set for its life; a serving
// thread takes one ready descriptor of its set at a time.
//
// Thread safety: `epfd`, `ready_fd` and `base` are fixed before the set's
// threads start; `ready` is kept under `ready_mu`;
// the counters change as threads come and go and as handlers start and end,
// from any of the set's threads and from the server; the `_seen` fields are
// the server's, under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace web {

class Connection;

struct ServingSet {
  int epfd = -1;
  int base = 0;                             // threads it keeps
  std::atomic<int> threads{0};              // serving threads waiting on it
  std::atomic<int> in_handler{0};           // of them, running a handler
  std::atomic<std::int64_t> last_short{0};  // when a handler last took its last spare thread
  std::atomic<std::uint64_t> finished{0};   // handlers that have returned
  // What the server's watch saw at its last look (the server's lock): the
  // handlers returned by then, and whether every thread was in a handler.
  std::uint64_t finished_seen = 0;
  bool full_seen = false;
  // Connections handed back to the set to be served again without an event
  // of their own (ConnectionOwner::Requeue), first come first served, each
  // taken by one thread as it takes an event: `ready_fd`, an eventfd in the
  // set (one-shot, counting as a semaphore), counts them.
  int ready_fd = -1;
  std::mutex ready_mu;
  std::deque<Connection*> ready;  // ready_mu
};

}  // namespace web
