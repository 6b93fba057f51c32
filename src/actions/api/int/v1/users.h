// Console users through the internal API: the list, one user, creation with
// an invitation mail, change, deletion of one or of several users, and the
// signed-in user's own record under /me.
//
//   GET    /api/int/v1/users               UsersIndex          (admin)
//   GET    /api/int/v1/clusters/:id/users  UsersIndex          (any signed-in user)
//   GET    /api/int/v1/users/:user_id      UsersShow           (admin)
//   POST   /api/int/v1/users               UsersCreate         (admin)
//   PUT    /api/int/v1/users/:user_id      UsersUpdate         (admin)
//   DELETE /api/int/v1/users/:user_id      UsersDestroy        (admin)
//   DELETE /api/int/v1/users?ids=3,4       UsersDestroyBatch   (admin)
//   GET    /api/int/v1/me                  MeShow
//   PUT    /api/int/v1/me                  MeUpdate
//
// Users are answered decorated (their cluster links and "name") and never
// with a password or its hash; the creation reply alone hands the new
// user's first password to the administrator who created it. The
// invitation nonce ("" once taken up) goes to administrators only: in the
// creation reply, the user list and one user. Deleting a user
// deletes its cluster links and saved explorers in the same transaction.
// Nobody deletes themselves: the single deletion answers 400, the batch
// skips the signed-in user. Through /me a user changes their own profile
// but neither "admin" nor the invitation. A new password or e-mail address
// of one's own, through /me or an administrator's own record under /users,
// needs the current password in "old_password" (an "email" that differs from
// the stored one only in letter case is no change).
//
// The handlers expect the console context with the store transaction and,
// behind the login check, the current user. Validation failures answer 400 {"errors": {...}}.
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::int_::v1 {

base::Error UsersIndex(ctx::Context& c);
base::Error UsersShow(ctx::Context& c);
base::Error UsersCreate(ctx::Context& c);
base::Error UsersUpdate(ctx::Context& c);
base::Error UsersDestroy(ctx::Context& c);
base::Error UsersDestroyBatch(ctx::Context& c);
base::Error MeShow(ctx::Context& c);
base::Error MeUpdate(ctx::Context& c);

}  // namespace actions::api::int_::v1
