// The answers of the internal API's own access checks, the same fixed values
// as those of the group's login and administrator middleware: the cluster list
// without a session once a console user exists (401 "Unauthorized Access"), and
// a database creation that the user may not ask for (401 "Unauthorized").
//
// Thread safety: immutable values; any thread.
#pragma once

#include "actions/ctx/auth_errors.h"

namespace actions::api::int_::v1 {

using ctx::ErrUnauthorized;
using ctx::ErrUnauthorizedAccess;

}  // namespace actions::api::int_::v1
