// The internal API's login and administrator checks.
//
// Every route of the internal API but the cluster list needs a signed-in
// console user; without one it answers 401 "Unauthorized Access". The
// cluster list answers without one only while the console has no user at
// all (the first-run screens list the clusters before anyone can sign in).
// Administrator routes answer a signed-in user who is not an administrator
// 401 "Unauthorized".
//
// Thread safety: stateless; runs on the request's thread.
#pragma once

#include "base/error.h"
#include "web/context.h"

namespace actions::api::int_::v1 {

// 401 "Unauthorized Access" and 401 "Unauthorized".
const base::Error& ErrUnauthorizedAccess();
const base::Error& ErrUnauthorized();

// Middleware: continues only when "current_user" is set.
web::Handler MW_RequireLogin(web::Handler next);
// Middleware: continues only for an administrator (behind MW_RequireLogin).
web::Handler MW_RequireAdmin(web::Handler next);

}  // namespace actions::api::int_::v1
