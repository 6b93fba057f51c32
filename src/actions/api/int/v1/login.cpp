/*
 * Each function returns a reference to its own 401 error, built on the first call and shared by
 * later callers.
 */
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

}  // namespace actions::api::int_::v1
