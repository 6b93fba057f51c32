// The answers of the console's access checks: 401 "Unauthorized Access" when
// nobody is signed in where a session is needed, 401 "Unauthorized" when the
// signed-in user may not do what was asked. Fixed values, compared by
// identity; the login and administrator middleware, the cluster pages and the
// internal API all answer with these same two.
//
// Thread safety: immutable once created; any thread.
#pragma once

#include "base/error.h"

namespace actions::ctx {

const base::Error& ErrUnauthorizedAccess();
const base::Error& ErrUnauthorized();

}  // namespace actions::ctx
