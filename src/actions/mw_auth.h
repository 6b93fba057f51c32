// Access checks placed in front of route groups and single routes.
//
//   MW_RequireLogin  no "current_user": 401 "Unauthorized Access"
//   MW_RequireAdmin  no "current_user", or one who is not an administrator:
//                    401 "Unauthorized"
//
// Both read only "current_user" (set by MW_CurrentUser of the global chain)
// and fail with an HTTP error that the error handler answers as JSON or as
// the status page. MW_RequireAdmin is meant to sit behind a login check,
// which answers first when nobody is signed in. The cluster pages use
// reverb::Authorize instead, which redirects browsers to the sign-in page.
//
// Thread safety: stateless; any number of request threads.
#pragma once

#include "actions/ctx/auth_errors.h"
#include "base/error.h"
#include "web/context.h"

namespace actions {

// 401 "Unauthorized Access" and 401 "Unauthorized" (fixed values).
using ctx::ErrUnauthorized;
using ctx::ErrUnauthorizedAccess;

web::Handler MW_RequireLogin(web::Handler next);
web::Handler MW_RequireAdmin(web::Handler next);

}  // namespace actions
