/*
 * Each wrapper returns a closure that looks at the context's current user and either calls the
 * next handler or answers the request itself, so a refused request does not reach the code behind
 * it.
 */
#include "actions/mw_auth.h"

#include "actions/ctx/context.h"
#include "models/user.h"
#include "reverb/request_logger.h"

namespace actions {

ctx::Handler MW_RequireLogin(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    if (c.CurrentUser() == nullptr) return ErrUnauthorizedAccess();
    return next(c);
  };
}

ctx::Handler MW_RequireAdmin(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    const models::User* u = c.CurrentUser();
    // The null test has to come first, because Admin is read through the pointer.
    if (u == nullptr || !u->Admin) return ErrUnauthorized();
    return next(c);
  };
}

ctx::Handler MW_Authorize(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    if (c.CurrentUser() != nullptr) return next(c);
    if (c.WantsJSON()) return ErrUnauthorizedAccessForbidden();
    return c.Redirect(302, reverb::AuthorizeRedirectURL);
  };
}

}  // namespace actions
