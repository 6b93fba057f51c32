// bcrypt password hashes ("$2a$") of cluster users, through libxcrypt.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravenite::meta {

// Cost of the default password hash function of new clients.
inline std::atomic<int> BcryptCost{10};
// Cost UpdateUser hashes with.
inline constexpr int bcryptCost = 10;

// The bcrypt hash of the password with a fresh random salt. A password
// holding a NUL byte is refused (bcrypt would ignore what follows it).
base::Result<std::string> BcryptHash(std::string_view password, int cost);

// No error when `hash` is the bcrypt hash of the password (constant-time
// comparison); an error for another password or a malformed hash.
base::Error BcryptCompare(std::string_view hash, std::string_view password);

}  // namespace dravenite::meta
