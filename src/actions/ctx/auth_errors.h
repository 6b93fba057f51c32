// The answers of the console's access checks, fixed values compared by
// identity. "Unauthorized Access" means nobody is signed in where a session is
// needed; it has two statuses, both relied on by the browser client:
//
//   ErrUnauthorizedAccess          401: the internal API's login check
//                                  (MW_RequireLogin), its cluster list once a
//                                  console user exists, and the handlers that
//                                  need the signed-in user (the internal
//                                  API's, the cluster rebalance, the proxies).
//   ErrUnauthorizedAccessForbidden 403: the cluster pages' check of a JSON
//                                  request (MW_Authorize; a browser's page
//                                  request is sent to "/" instead).
//   ErrUnauthorized                401 "Unauthorized": the signed-in user may
//                                  not do what was asked (MW_RequireAdmin,
//                                  the cluster changes a user's cluster
//                                  permissions do not allow).
//
// Thread safety: immutable once created; any thread.
#pragma once

#include "base/error.h"

namespace actions::ctx {

const base::Error& ErrUnauthorizedAccess();
const base::Error& ErrUnauthorizedAccessForbidden();
const base::Error& ErrUnauthorized();

}  // namespace actions::ctx
