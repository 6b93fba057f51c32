// Current-user loader: hands the signed-in console user to the context
// (ctx::Context::SetCurrentUser, which templates read as "current_user").
//
// The user is the context's current user when it has one already, else the
// one whose ID the session holds under "user_id", as long as the session's
// "auth_fingerprint" matches the user's current password hash (see
// ctx::PasswordFingerprint) and the session's "session_id" is not recorded as
// signed out; the user and the record are read in one statement through the
// request's transaction (models::FindSessionUser). A request without one
// goes on as anonymous. A store that fails to answer while the user is looked
// up ends the request with its error (a 5xx), so that a signed-in user is not
// told he is signed out while the store is down. A signed-out session that
// comes back loses its sign-in values, so whatever the request saves no
// longer names the user.
//
// Thread safety: MW_FindCurrentUser is set at start-up only.
#pragma once

#include <functional>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "models/user.h"
#include "reverb/sess/session.h"

namespace actions {

// Finds the signed-in user of a request; replaceable at start-up.
extern std::function<base::Result<models::User>(ctx::Context&)> MW_FindCurrentUser;

ctx::Handler MW_CurrentUser(ctx::Handler next);

// Removes the values of a sign-in ("user_id", "auth_fingerprint",
// "session_id") from a session; the caller saves it.
void ForgetSignIn(reverb::sess::Session& s);

}  // namespace actions
