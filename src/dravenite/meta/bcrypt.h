// bcrypt password hashes ("$2a$") of cluster users: the shared bcrypt
// functions with the costs the meta client hashes with.
//
// Thread safety: pure functions, callable from any thread; BcryptCost may be
// changed at any time.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "bcrypt/bcrypt.h"

namespace dravenite::meta {

// Cost of the default password hash function of new clients.
inline std::atomic<int> BcryptCost{10};
// Cost UpdateUser hashes with.
inline constexpr int bcryptCost = 10;

inline base::Result<std::string> BcryptHash(std::string_view password, int cost) {
  return bcrypt::Hash(password, cost);
}

// No error when `hash` is the bcrypt hash of the password (constant-time
// comparison); an error for another password or a malformed hash.
inline base::Error BcryptCompare(std::string_view hash, std::string_view password) {
  return bcrypt::Compare(hash, password);
}

}  // namespace dravenite::meta
