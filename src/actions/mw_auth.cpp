#include "actions/mw_auth.h"

#include "models/user.h"

namespace actions {

const base::Error& ErrUnauthorizedAccess() {
  static const base::Error e = base::Error::Http(401, "Unauthorized Access");
  return e;
}

const base::Error& ErrUnauthorized() {
  static const base::Error e = base::Error::Http(401, "Unauthorized");
  return e;
}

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
