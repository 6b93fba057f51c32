// The answers of the internal API's own access checks, the same as those of
// the group's login and administrator middleware: the cluster list without
// a session once a console user exists (401 "Unauthorized Access"), and a
// database creation that the user may not ask for (401 "Unauthorized").
//
// Thread safety: stateless; runs on the request's thread.
#pragma once

#include "base/error.h"

namespace actions::api::int_::v1 {

// 401 "Unauthorized Access" and 401 "Unauthorized".
const base::Error& ErrUnauthorizedAccess();
const base::Error& ErrUnauthorized();

}  // namespace actions::api::int_::v1
