// Sessions that were signed out (table ended_sessions).
//
// Each sign-in gives its session a random session ID, kept in the session
// cookie. Signing out records that ID here, and a session whose ID is
// recorded counts as signed out, whichever copy of its cookie comes back and
// whichever console process on the same store reads it. A record is needed
// only as long as a copy of the cookie could still be accepted: a copy
// carries the time of a save made before the sign-out, so after the
// session lifetime every copy has expired and the record may go.
//
// Thread safety: plain functions; each uses the given transaction.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "models/tx.h"
#include "models/value.h"

namespace models {

// Records `session_id` as signed out at `now` (a second record of the same
// ID changes nothing) and drops the records older than `lifetime`.
base::Error EndSession(Tx& tx, std::string_view session_id, Time now, std::chrono::seconds lifetime);

// Whether `session_id` was signed out.
base::Result<bool> SessionEnded(Tx& tx, std::string_view session_id);

}  // namespace models
