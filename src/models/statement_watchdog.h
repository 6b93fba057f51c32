// StatementWatchdog: the deadline of statements on a store server.
//
// A PostgreSQL or MySQL server that accepts a connection and then stops
// answering (a paused process, whose kernel still acknowledges every packet)
// is noticed neither by TCP keep-alives nor by the drivers, which wait on the
// socket without end. Before each statement, begin, commit or rollback the
// transaction arms the watchdog with its session's socket; when the call
// returns in time it disarms it. A call still armed at its deadline has its
// socket shut down, which ends the driver's wait with an error; Disarm then
// reports the cut, and the session is dropped from the pool instead of being
// reused.
//
// Thread safety: one process-wide watchdog with a thread of its own, started
// on first use; Arm and Disarm may be called from any thread at once.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace models {

// How long one call to a store server may take before its session is cut
// (0: no limit). 30 s until set; `server` start-up sets it from the
// configuration's [database] statement-timeout.
void SetStatementTimeout(base::Duration limit);
base::Duration StatementTimeout();

class StatementWatchdog {
 public:
  static StatementWatchdog& Instance();

  // Watches the socket `fd` for `limit`; 0 (nothing armed) for fd < 0 or a
  // limit of 0.
  std::uint64_t Arm(int fd, base::Duration limit);
  // Ends the watch; true when the deadline passed and the socket was shut
  // down.
  bool Disarm(std::uint64_t ticket);

 private:
  StatementWatchdog() = default;
  void run();
};

}  // namespace models
