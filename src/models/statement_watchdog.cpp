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

std::mutex g_mu;
std::condition_variable g_cv;
std::map<std::uint64_t, Watch> g_armed;  // by ticket
std::set<std::uint64_t> g_cut;            // tickets whose socket was shut down
std::uint64_t g_next = 1;
bool g_started = false;

}  // namespace

void SetStatementTimeout(base::Duration limit) { g_timeout.store(limit < 0 ? 0 : limit); }
base::Duration StatementTimeout() { return g_timeout.load(); }

StatementWatchdog& StatementWatchdog::Instance() {
  static StatementWatchdog w;
  return w;
}

std::uint64_t StatementWatchdog::Arm(int fd, base::Duration limit) {
  if (fd < 0 || limit <= 0) return 0;
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_started) {
    std::thread([this] { run(); }).detach();
    g_started = true;
  }
  const std::uint64_t ticket = g_next++;
  g_armed.emplace(ticket, Watch{Clock::now() + std::chrono::nanoseconds(limit), fd});
  g_cv.notify_one();
  return ticket;
}

bool StatementWatchdog::Disarm(std::uint64_t ticket) {
  if (ticket == 0) return false;
  std::lock_guard<std::mutex> l(g_mu);
  g_armed.erase(ticket);
  return g_cut.erase(ticket) > 0;
}

void StatementWatchdog::run() {
  std::unique_lock<std::mutex> l(g_mu);
  for (;;) {
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto it = g_armed.begin(); it != g_armed.end();) {
      if (it->second.deadline <= now) {
        // The session still owns the socket (Disarm has not returned), so
        // the descriptor cannot have been reused meanwhile.
        ::shutdown(it->second.fd, SHUT_RDWR);
        g_cut.insert(it->first);
        it = g_armed.erase(it);
        continue;
      }
      next = std::min(next, it->second.deadline);
      ++it;
    }
    if (next == Clock::time_point::max()) {
      g_cv.wait(l);
    } else {
      g_cv.wait_until(l, next);
    }
  }
}

}  // namespace models
