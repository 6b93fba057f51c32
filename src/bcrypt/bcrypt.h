// bcrypt password hashes ("$2a$", cost 10 by default) through libxcrypt,
// for console users and cluster users alike.
//
// Hash and Compare run on the process's hashing pool (bcrypt/pool.h) and
// wait for it; when the pool is full they fail at once with kErrBusy, which
// callers pass on (it answers 429) rather than read as a wrong password.
// They wait in the pool's ahead lane while the calling thread holds an
// AheadLane (bcrypt/pool.h).
// HashHere and CompareHere do the same work on the calling thread.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "bcrypt/pool.h"

namespace bcrypt {

inline constexpr int kDefaultCost = 10;

// Fixed errors of the comparison (kErrBusy, of the pool, is in bcrypt/pool.h).
extern const base::Error kErrPasswordMismatch;  // the hash is not of this password
extern const base::Error kErrNotBcryptHash;     // the stored hash is no bcrypt hash

// The bcrypt hash of the password with a fresh random salt. A password
// holding a NUL byte is refused (bcrypt would ignore what follows it).
base::Result<std::string> Hash(std::string_view password, int cost = kDefaultCost);

// No error when the hash is the password's; compares in constant time.
base::Error Compare(std::string_view hash, std::string_view password);

base::Result<std::string> HashHere(std::string_view password, int cost = kDefaultCost);
base::Error CompareHere(std::string_view hash, std::string_view password);

}  // namespace bcrypt
