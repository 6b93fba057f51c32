/*
 * Hashes and checks passwords through libcrypt. Hashing generates a salted setting string for the
 * given cost and runs crypt_rn with it; comparing runs crypt_rn again with the stored hash as the
 * setting, since that hash carries its own cost and salt, and expects identical output.
 */
#include "dravenite/meta/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace dravenite::meta {
namespace {

const base::Error kErrMismatch = base::Error::New("bcrypt: hashedPassword is not the hash of the given password");
const base::Error kErrBadHash = base::Error::New("bcrypt: malformed hash");
const base::Error kErrNul = base::Error::New("bcrypt: password holds a NUL byte");

}  // namespace

base::Result<std::string> BcryptHash(std::string_view password, int cost) {
  // crypt_rn reads a C string and would stop at the NUL: "ab\0cd" would hash the same as "ab".
  if (password.find('\0') != std::string_view::npos) return base::Fail(kErrNul);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, setting, sizeof setting) == nullptr)
    return base::Fail("bcrypt: cannot make a salt");
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libcrypt can signal failure by a string starting with '*' as well as by null.
  if (out == nullptr || out[0] == '*') return base::Fail("bcrypt: hashing failed");
  return std::string(out);
}

base::Error BcryptCompare(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return kErrMismatch;
  if (!hash.starts_with("$2") || hash.find('\0') != std::string_view::npos) return kErrBadHash;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return kErrBadHash;
  // Lengths must match first, because CRYPTO_memcmp reads hash.size() bytes from both buffers; its
  // timing does not depend on where they differ.
  if (std::strlen(out) != hash.size() || CRYPTO_memcmp(out, hash.data(), hash.size()) != 0) return kErrMismatch;
  return {};
}

}  // namespace dravenite::meta
