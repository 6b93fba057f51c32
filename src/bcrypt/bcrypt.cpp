/*
 * Makes and checks bcrypt hashes with libxcrypt. Hash and Compare hand HashHere and CompareHere to
 * the shared pool and block until the job has run, so the jobs may capture locals and arguments by
 * reference. The password copies made for the C interface are wiped right after use.
 */
#include "bcrypt/bcrypt.h"

#include "bcrypt/pool.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace bcrypt {

const base::Error kErrPasswordMismatch = base::Error::New("bcrypt: hashed password is not the hash of the given password");
const base::Error kErrNotBcryptHash = base::Error::New("bcrypt: hashed password is not a bcrypt hash");

namespace {

// Checks only the length and the prefix; a malformed rest is left for crypt_rn to reject.
bool IsBcrypt(std::string_view h) {
  return h.size() == 60 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') &&
         h[3] == '$';
}

}  // namespace

base::Result<std::string> HashHere(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) return base::Fail("bcrypt: password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt from the system itself.
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, setting, sizeof setting) == nullptr)
    return base::Fail("bcrypt: cannot make a salt");
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return base::Fail("bcrypt: hashing failed");
  // `out` points into `data`, so the hash is copied before that is wiped.
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

base::Error CompareHere(std::string_view hash, std::string_view password) {
  if (!IsBcrypt(hash)) return kErrNotBcryptHash;
  // HashHere refuses such passwords, and c_str() would cut this one at the NUL and compare only
  // its start.
  if (password.find('\0') != std::string_view::npos) return kErrPasswordMismatch;
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting, since it begins with the variant, cost and salt to hash
  // with again.
  std::string pw(password), setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return kErrNotBcryptHash;
  // The length is compared first so that CRYPTO_memcmp reads no further than `out` goes.
  bool same = std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return same ? base::Error() : kErrPasswordMismatch;
}

base::Result<std::string> Hash(std::string_view password, int cost) {
  base::Result<std::string> out = base::Fail(kErrBusy);
  // The lane is thread-local, so it is read here on the calling thread, not inside the job.
  if (base::Error err = SharedPool()->Run([&] { out = HashHere(password, cost); }, AheadLane::Current())) return base::Fail(err);
  return out;
}

base::Error Compare(std::string_view hash, std::string_view password) {
  base::Error out;
  if (base::Error err = SharedPool()->Run([&] { out = CompareHere(hash, password); }, AheadLane::Current())) return err;
  return out;
}

}  // namespace bcrypt
