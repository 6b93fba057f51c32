// Access checks placed in front of route groups and single routes.
//
//   MW_RequireLogin  no current user: 401 "Unauthorized Access"
//   MW_RequireAdmin  no current user, or one who is not an administrator:
//                    401 "Unauthorized"
//   MW_Authorize     no current user: 403 "Unauthorized Access" for a
//                    request whose Content-Type is exactly
//                    "application/json", else a 302 to "/"
//
// They read only the context's current user (set by MW_CurrentUser of the
// global chain) and fail with an HTTP error that the error handler answers
// as JSON or as the status page. MW_RequireAdmin is meant to sit behind a
// login check, which answers first when nobody is signed in. The cluster
// pages use MW_Authorize, which sends browsers to the sign-in page.
//
// Thread safety: stateless; any number of request threads.
#pragma once

#include "actions/ctx/auth_errors.h"
#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions {

// 401 "Unauthorized Access", 403 "Unauthorized Access" and 401
// "Unauthorized" (fixed values; auth_errors.h says where each applies).
using ctx::ErrUnauthorized;
using ctx::ErrUnauthorizedAccess;
using ctx::ErrUnauthorizedAccessForbidden;

ctx::Handler MW_RequireLogin(ctx::Handler next);
ctx::Handler MW_RequireAdmin(ctx::Handler next);
ctx::Handler MW_Authorize(ctx::Handler next);

}  // namespace actions
