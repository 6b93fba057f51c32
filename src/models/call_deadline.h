// The watch of one call to a store server (a statement, begin, commit or
// rollback) by the StatementWatchdog: armed for the statement time-out, or a
// limit of the call's own; a call that runs past it has its session cut, so
// the call ends in an error instead of hanging. Nothing is watched for
// sqlite3, whose calls do not wait on a peer.
//
// Private to the store layer.
//
// Thread safety: belongs to the thread making the call.
#pragma once

#include <cstdint>

#include "base/duration.h"
#include "base/error.h"
#include "models/dialect.h"
#include "models/session.h"

namespace models::internal {

class CallDeadline {
 public:
  // Arms the watch on `s`'s socket for `limit`, or the statement time-out
  // when 0.
  CallDeadline(Dialect d, Session& s, base::Duration limit = 0);
  ~CallDeadline() { (void)Passed(); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Ends the watch; true when the call ran out of time and the session was
  // cut (it must not be used again).
  bool Passed();

 private:
  std::uint64_t ticket_ = 0;
};

}  // namespace models::internal
