#include "actions/api/int/v1/login.h"

#include "actions/api/int/v1/support.h"

namespace actions::api::int_::v1 {

const base::Error& ErrUnauthorizedAccess() {
  static const base::Error err = base::Error::Http(401, "Unauthorized Access");
  return err;
}

const base::Error& ErrUnauthorized() {
  static const base::Error err = base::Error::Http(401, "Unauthorized");
  return err;
}

web::Handler MW_RequireAdmin(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    const models::User* u = support::Console(c).CurrentUser();
    if (u == nullptr || !u->Admin) return ErrUnauthorized();
    return next(c);
  };
}

web::Handler MW_RequireLogin(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    if (support::Console(c).CurrentUser() == nullptr) return ErrUnauthorizedAccess();
    return next(c);
  };
}

}  // namespace actions::api::int_::v1
