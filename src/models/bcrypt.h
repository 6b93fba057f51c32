// Console users' password hashes: the shared bcrypt functions under the
// names the console records use. Both run on the hashing pool and fail with
// bcrypt::kErrBusy (429) when it is full.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "bcrypt/bcrypt.h"

namespace models {

inline constexpr int kBcryptCost = bcrypt::kDefaultCost;

using bcrypt::kErrBusy;
using bcrypt::kErrNotBcryptHash;
using bcrypt::kErrPasswordMismatch;

inline base::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost) {
  return bcrypt::Hash(password, cost);
}

inline base::Error BcryptCompare(std::string_view hash, std::string_view password) {
  return bcrypt::Compare(hash, password);
}

}  // namespace models
