// The signed-in user of a session and whether the session was signed out,
// read together: the look-up every signed-in request makes.
//
// Thread safety: a plain function; it uses the given transaction.
#pragma once

#include <string_view>

#include "base/error.h"
#include "models/tx.h"
#include "models/user.h"
#include "models/value.h"

namespace models {

struct SessionUser {
  User user;
  // The session ID is recorded as signed out (see ended_session.h).
  bool session_ended = false;
};

// The user whose id is `id` (kErrNoRows when there is none) and whether
// `session_id` was signed out, in one statement: both come from one state of
// the store, and a request pays one store round trip for them.
base::Result<SessionUser> FindSessionUser(Tx& tx, const Value& id, std::string_view session_id);

}  // namespace models
