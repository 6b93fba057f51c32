// Current-user loader: puts the signed-in console user under "current_user".
//
// The user is the one already under "current_user", else the one whose ID the
// session holds under "user_id", read through the request's transaction, as
// long as the session's "auth_fingerprint" matches the user's current
// password hash (see ctx::PasswordFingerprint). A request without one goes on
// as anonymous; the loader never fails.
//
// Thread safety: MW_FindCurrentUser is set at start-up only.
#pragma once

#include <functional>

#include "base/error.h"
#include "models/user.h"
#include "web/context.h"

namespace actions {

// Finds the signed-in user of a request; replaceable at start-up.
extern std::function<base::Result<models::User>(web::Context&)> MW_FindCurrentUser;

web::Handler MW_CurrentUser(web::Handler next);

}  // namespace actions
