#include "models/statement_watchdog.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace models {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<base::Duration> g_timeout{30 * base::kSecond};

struct Watch {
  Clock::time_point deadline;
  int fd = -1;
};

// The watchdog's state lives as long as the process: its thread is detached
// and still waits on it while static objects are destroyed at exit.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, Watch> armed;  // by ticket
  std::set<std::uint64_t> cut;            // tickets whose socket was shut down
  std::uint64_t next = 1;
  bool started = false;
};
State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

void SetStatementTimeout(base::Duration limit) { g_timeout.store(limit < 0 ? 0 : limit); }
base::Duration StatementTimeout() { return g_timeout.load(); }

StatementWatchdog& StatementWatchdog::Instance() {
  static StatementWatchdog w;
  return w;
}

std::uint64_t StatementWatchdog::Arm(int fd, base::Duration limit) {
  if (fd < 0 || limit <= 0) return 0;
  State& st = S();
  std::lock_guard<std::mutex> l(st.mu);
  if (!st.started) {
    std::thread([this] { run(); }).detach();
    st.started = true;
  }
  const std::uint64_t ticket = st.next++;
  st.armed.emplace(ticket, Watch{Clock::now() + std::chrono::nanoseconds(limit), fd});
  st.cv.notify_one();
  return ticket;
}

bool StatementWatchdog::Disarm(std::uint64_t ticket) {
  if (ticket == 0) return false;
  State& st = S();
  std::lock_guard<std::mutex> l(st.mu);
  st.armed.erase(ticket);
  return st.cut.erase(ticket) > 0;
}

void StatementWatchdog::run() {
  State& st = S();
  std::unique_lock<std::mutex> l(st.mu);
  for (;;) {
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto it = st.armed.begin(); it != st.armed.end();) {
      if (it->second.deadline <= now) {
        // The session still owns the socket (Disarm has not returned), so
        // the descriptor cannot have been reused meanwhile.
        ::shutdown(it->second.fd, SHUT_RDWR);
        st.cut.insert(it->first);
        it = st.armed.erase(it);
        continue;
      }
      next = std::min(next, it->second.deadline);
      ++it;
    }
    if (next == Clock::time_point::max()) {
      st.cv.wait(l);
    } else {
      st.cv.wait_until(l, next);
    }
  }
}

}  // namespace models
