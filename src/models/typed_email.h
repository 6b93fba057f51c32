// The console user that an address typed into a form names.
//
// Thread safety: uses only the transaction it is given, on the caller's
// thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "models/tx.h"
#include "models/user.h"

namespace models {

// The user an address typed into a form names (the sign-in and the password
// reset request): the address as typed, then, when no user has it, with its
// ASCII letters lower-cased, as validation stores every address
// ("Dana@Example.com" finds "dana@example.com"). Nothing else is folded:
// blanks around it or accents make another address. Errors as UserByEmail's;
// a store failure of the first look-up is not followed by a second.
base::Result<User> UserByTypedEmail(Tx& tx, std::string_view typed);

}  // namespace models
