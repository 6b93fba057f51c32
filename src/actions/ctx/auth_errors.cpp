/*
 * Each error is a function-local static, built on the first call and returned by reference, so
 * repeated calls give the same object even across threads.
 */
#include "actions/ctx/auth_errors.h"

namespace actions::ctx {

const base::Error& ErrUnauthorizedAccess() {
  static const base::Error err = base::Error::Http(401, "Unauthorized Access");
  return err;
}

const base::Error& ErrUnauthorizedAccessForbidden() {
  static const base::Error err = base::Error::Http(403, "Unauthorized Access");
  return err;
}

const base::Error& ErrUnauthorized() {
  static const base::Error err = base::Error::Http(401, "Unauthorized");
  return err;
}

}  // namespace actions::ctx
