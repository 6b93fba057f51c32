/*
 * Tries the address exactly as given, and a lower-cased copy only after kErrNoRows, so text
 * already in lower case costs one query.
 */
#include "models/typed_email.h"

#include <string>

#include "base/ascii.h"
#include "models/store_errors.h"

namespace models {

base::Result<User> UserByTypedEmail(Tx& tx, std::string_view typed) {
  auto u = UserByEmail(tx, typed);
  if (u || u.error() != kErrNoRows) return u;
  const std::string lowered = base::ToLowerAscii(typed);
  if (lowered == typed) return u;
  return UserByEmail(tx, lowered);
}

}  // namespace models
