#include "actions/mw_auth.h"

#include "models/user.h"

namespace actions {

web::Handler MW_RequireLogin(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    if (c.GetAs<models::User>("current_user") == nullptr) return ErrUnauthorizedAccess();
    return next(c);
  };
}

web::Handler MW_RequireAdmin(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    const auto* u = c.GetAs<models::User>("current_user");
    if (u == nullptr || !u->Admin) return ErrUnauthorized();
    return next(c);
  };
}

}  // namespace actions
