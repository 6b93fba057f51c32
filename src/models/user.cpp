/*
 * Validates, hashes, writes and looks up user records on the caller's transaction, which is not
 * committed here. Creating a user and resetting a password take one path: the checks collect
 * messages, any message stops the work before bcrypt runs, and only then does Password become Hash
 * and the row get written. Look-ups by address and by nonce turn away unusable input before any
 * SQL runs. A link's age rests on the nonce's issue time, or on the row's last change when none
 * was recorded, so code that writes a user has to keep the two in step.
 */
#include "models/user.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/ascii.h"
#include "models/bcrypt.h"
#include "models/product.h"
#include "models/quote_ident.h"
#include "models/where.h"
#include "validate/validators/validators.h"

namespace models {

using validate::validators::RegexMatch;
using validate::validators::StringIsPresent;
using validate::validators::StringLengthAtLeast;
using validate::validators::StringLengthAtMost;

namespace {


std::mutex g_secret_mu;
// Returns a reference to the one stored secret, so the caller must hold g_secret_mu for as long as
// it reads or assigns through it.
std::string& SecretSlot() {
  static std::string s;
  return s;
}

// Compiled once, at the first call, and kept for the life of the process: Validate hands its
// address to a validator.
const re2::RE2& EmailRE() {
  static const re2::RE2 re(EmailPattern());
  return re;
}

bool HoldsNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

const base::Error kErrTextHoldsNUL = base::Error::Http(400, "text holds a NUL byte, which no field may hold");

const std::string& EmailPattern() {
  static const std::string p =
      R"(^(((([a-zA-Z]|\d|[!#\$%&'\*\+\-\/=\?\^_`{\|}~]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])+(\.([a-zA-Z]|\d|[!#\$%&'\*\+\-\/=\?\^_`{\|}~]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])+)*)|((\x22)((((\x20|\x09)*(\x0d\x0a))?(\x20|\x09)+)?(([\x01-\x08\x0b\x0c\x0e-\x1f\x7f]|\x21|[\x23-\x5b]|[\x5d-\x7e]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])|(\([\x01-\x09\x0b\x0c\x0d-\x7f]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}]))))*(((\x20|\x09)*(\x0d\x0a))?(\x20|\x09)+)?(\x22)))@((([a-zA-Z]|\d|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])|(([a-zA-Z]|\d|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])([a-zA-Z]|\d|-|\.|_|~|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])*([a-zA-Z]|\d|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])))\.)+(([a-zA-Z]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])|(([a-zA-Z]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])([a-zA-Z]|\d|-|\.|_|~|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])*([a-zA-Z]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])))\.?$)";
  return p;
}

// The column password is tied to Hash, not to Password. The clear passwords, Name and ClusterLinks
// have no entry, which keeps them out of the mapped columns.
const std::vector<Field<User>>& User::Fields() {
  static const std::vector<Field<User>> f = {
      Col("first_name", &User::FirstName), Col("last_name", &User::LastName), Col("email", &User::Email),
      Col("password", &User::Hash),        Col("admin", &User::Admin),        Col("invite_nonce", &User::InviteNonce),
      Col("invite_issued_unix", &User::InviteIssuedUnix),
  };
  return f;
}

// Changing the secret changes every password FillFromGoth derives, so a Hash made from a password
// derived under the old secret no longer matches.
void SetOAuthPasswordSecret(std::string secret) {
  std::lock_guard<std::mutex> l(g_secret_mu);
  SecretSlot() = std::move(secret);
}

// Does not check the length itself: CreateUser and ResetUserPassword validate first, which keeps
// Password within the bytes bcrypt reads.
base::Error User::HashPassword() {
  auto h = BcryptHash(Password);
  if (!h) return h.error();
  Hash = std::move(*h);
  return {};
}

base::Error User::PasswordMatches() const {
  // bcrypt would read only the first 72 bytes (or stop at a NUL), so a
  // longer password would pass on its first 72 alone.
  if (Password.size() > kMaxPasswordBytes || HoldsNUL(Password)) return kErrPasswordMismatch;
  return BcryptCompare(Hash, Password);
}

std::string User::FullName() const { return FirstName + " " + LastName; }

// The same identity and secret give the same password at every login, so the result can be checked
// against Hash like a typed one. The secret and NUL checks come before the first assignment, so
// those failures leave the user unchanged.
base::Error User::FillFromGoth(const GothUser& g) {
  std::string secret;
  {
    // Only the copy is made under the lock; the derivation then works on that copy without holding
    // up other threads.
    std::lock_guard<std::mutex> l(g_secret_mu);
    secret = SecretSlot();
  }
  if (secret.empty()) {
    const char* env = std::getenv("SESSION_SECRET");
    if (env != nullptr) secret = env;
  }
  if (secret.empty()) return base::Error::New("no secret configured for deriving cloud-login passwords");
  for (std::string_view text : {g.Email, g.Name, g.Provider, g.UserID}) {
    if (HoldsNUL(text)) return kErrTextHoldsNUL;
  }
  Email = g.Email;
  // Splits the display name at each single blank: "Ada Lovelace King" gives three pieces, of which
  // the first two are used.
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : g.Name) {
    if (c == ' ') {
      pieces.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Adds the last word, which no blank ends. It also guarantees that pieces[0] exists when the
  // name is empty.
  pieces.push_back(cur);
  FirstName = pieces[0];
  // A name of one word leaves LastName as it was.
  if (pieces.size() > 1) LastName = pieces[1];
  // Lower-cased so that a change of capitals in what the provider reports does not change the
  // password: "OIDC-Ab1" and "oidc-ab1" derive the same one.
  std::string identity = base::ToLowerAscii(g.Provider + "-" + g.UserID);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), mac, &len) == nullptr)
    return base::Error::New("cannot derive the cloud-login password");
  static const char* kHex = "0123456789abcdef";
  std::string derived;
  // Writes the high four bits first, so the byte 0xa7 becomes "a7". The 32 bytes of SHA-256 become
  // 64 characters, which lies within the password limits of 8 and 72.
  for (unsigned i = 0; i < len; ++i) {
    derived += kHex[mac[i] >> 4];
    derived += kHex[mac[i] & 15];
  }
  // Wipes this call's copy once HMAC has used it; the shared slot keeps its own.
  OPENSSL_cleanse(secret.data(), secret.size());
  Password = derived;
  PasswordConfirmation = derived;
  return {};
}

// Field's key serves both as the column to search and as the key of the message. When the check
// cannot run it stays silent, and the unique index then decides at the write.
void UniquenessValidator::IsValid(validate::Errors& errors) const {
  if (TX == nullptr) return;
  std::string column = validate::GenerateKey(Field);
  // Compared byte for byte, as the column's unique index compares on every
  // store (the migrations give MySQL's tables a binary collation): the check
  // reports what the index would refuse, and nothing else. The value is
  // compared as it will be stored.
  auto q = QuoteIdent(TX->dialect(), column);
  if (!q) return;
  std::vector<models::Value> args;
  std::string where = ExactlyEquals(TX->dialect(), *q, Value, args);
  // Leaves out the user's own row: without this, user 7 saved with an unchanged address would
  // collide with himself. The ID is appended last because its placeholder follows those of the
  // comparison.
  if (ID != 0) {
    where += " and id != ?";
    args.push_back(ID);
  }
  auto found = Exists(*TX, Table, where, args);
  if (found && *found) errors.Add(column, Field + " has already been taken.");
}

void PasswordValidator::IsValid(validate::Errors& errors) const {
  // The sizes must be compared first, since CRYPTO_memcmp reads Password.size() bytes from both
  // texts. Its running time does not depend on where they differ.
  bool same = Password.size() == PasswordConfirmation.size() &&
              CRYPTO_memcmp(Password.data(), PasswordConfirmation.data(), Password.size()) == 0;
  if (!same) errors.Add(validate::GenerateKey(Field), Field + " does not match confirmation.");
}

validate::Errors User::Validate(Tx& tx) {
  Email = base::ToLowerAscii(Email);
  return validate::Validate(StringIsPresent("First Name", FirstName), StringIsPresent("Last Name", LastName),
                            StringIsPresent("Email", Email), RegexMatch("Email", Email, &EmailRE()),
                            UniquenessValidator(&tx, "users", ID, "Email", Email),
                            StringLengthAtMost("First Name", FirstName, kStringColumnSize),
                            StringLengthAtMost("Last Name", LastName, kStringColumnSize),
                            StringLengthAtMost("Email", Email, kStringColumnSize));
}

// The lower limit counts characters and the upper one bytes: 40 letters of two bytes each make 80
// bytes and are refused as too long.
validate::Errors User::ValidatePassword() const {
  validate::Errors e = validate::Validate(StringIsPresent("Password", Password),
                                          StringIsPresent("Password Confirmation", PasswordConfirmation),
                                          StringLengthAtLeast("Password", Password, kMinPasswordLength),
                                          PasswordValidator("Password", Password, PasswordConfirmation));
  if (std::string too_long = PasswordTooLong(Password); !too_long.empty()) e.Add("password", too_long);
  return e;
}

std::string PasswordTooLong(std::string_view password) {
  // bcrypt reads only the first 72 bytes: a longer password would be cut
  // without the user knowing.
  if (password.size() <= kMaxPasswordBytes) return {};
  return fmt::format("Password must be at most {} bytes long (the password hash reads no more).", kMaxPasswordBytes);
}

validate::Errors ValidateNewPassword(const std::string& password) {
  validate::Errors e = validate::Validate(StringIsPresent("Password", password),
                                          StringLengthAtLeast("Password", password, kMinPasswordLength));
  if (std::string too_long = PasswordTooLong(password); !too_long.empty()) e.Add("password", too_long);
  return e;
}

std::string EmailNotAscii(std::string_view email) {
  if (base::IsAscii(email)) return {};
  return "Email must be written with ASCII characters only: the console's mail cannot reach an address with "
         "other letters.";
}

validate::Errors User::ValidateNew(Tx& tx) {
  validate::Errors e = Validate(tx);
  if (std::string refused = EmailNotAscii(Email); !refused.empty()) e.Add("email", refused);
  e.Append(ValidatePassword());
  return e;
}

// Leaves out the ASCII and password checks of ValidateNew, so a user stored with an address in
// other letters can still be renamed.
validate::Errors User::ValidateUpdate(Tx& tx) { return Validate(tx); }

bool SameEmail(std::string_view a, std::string_view b) { return base::ToLowerAscii(a) == base::ToLowerAscii(b); }

validate::Errors User::ValidateResetPassword(Tx&) const { return ValidatePassword(); }

// A failed look-up empties ClusterLinks rather than leaving earlier links in place, and its error
// is returned after Name is set.
base::Error User::DecorateUser(Tx& tx) {
  auto links = All<UserClusterLink>(tx, "user_id = ?", {ID});
  ClusterLinks = links ? std::move(*links) : UserClusterLinks{};
  Name = FullName();
  return links ? base::Error() : links.error();
}

// The subquery only tests membership, so a user with several matching link rows still appears
// once.
base::Result<Users> UsersLinkedToCluster(Tx& tx, std::string_view cluster_id) {
  std::vector<Value> args;
  const std::string linked = ExactlyEquals(tx.dialect(), "cluster_id", IDToStore(cluster_id), args);
  return All<User>(tx, "id in (select user_id from user_cluster_links where " + linked + ")", args);
}

// Each user is decorated as a copy and replaced only on success: after a failure the earlier users
// are decorated, while the failing one and those behind it are unchanged.
base::Error DecorateUsers(Tx& tx, Users& users) {
  for (auto& u : users) {
    User copy = u;
    if (base::Error err = copy.DecorateUser(tx)) return err;
    u = std::move(copy);
  }
  return {};
}

// Messages without an error mean the input was refused and nothing was written; with no messages,
// the error tells how hashing or the insert went.
validate::Outcome CreateUser(Tx& tx, User& u) {
  validate::Errors verrs = u.ValidateNew(tx);
  if (verrs.HasAny()) return {std::move(verrs), {}};
  if (base::Error err = u.HashPassword()) return {std::move(verrs), err};
  return {std::move(verrs), Create(tx, u)};
}

validate::Outcome ResetUserPassword(Tx& tx, User& u) {
  validate::Errors verrs = u.ValidateResetPassword(tx);
  if (verrs.HasAny()) return {std::move(verrs), {}};
  if (base::Error err = u.HashPassword()) return {std::move(verrs), err};
  // Cleared in the same update that writes the new hash, so the link that led here cannot be used
  // a second time once the transaction commits.
  u.InviteNonce.clear();
  return {std::move(verrs), Update(tx, u)};
}

void IssueInviteNonce(User& u, std::string nonce) {
  u.InviteNonce = std::move(nonce);
  u.InviteIssuedUnix = Now().time_since_epoch().count();
}

Time InviteIssuedAt(const User& u) {
  if (u.InviteIssuedUnix <= 0) return u.UpdatedAt;
  return Time(std::chrono::seconds(u.InviteIssuedUnix));
}

// For a nonce without a recorded time on a row last changed at 1000, this returns 1000. Writing 0
// again at 5000 would make InviteIssuedAt read 5000 and lengthen the link's life. Without a nonce,
// the stored value passes through unchanged.
std::int64_t InviteIssuedUnixToKeep(const User& stored) {
  if (stored.InviteNonce.empty() || stored.InviteIssuedUnix > 0) return stored.InviteIssuedUnix;
  return InviteIssuedAt(stored).time_since_epoch().count();
}

std::atomic<std::chrono::seconds> InviteNonceLifetime{std::chrono::hours(72)};
const base::Error kErrTokenExpired = base::Error::WithCause("the invitation or reset link has expired", kErrNoRows);

bool IsIssuedNonce(std::string_view nonce) {
  return nonce.size() == kInviteNonceLength &&
         std::all_of(nonce.begin(), nonce.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Result<User> UserByEmail(Tx& tx, std::string_view email) {
  // A store's client would cut the text at a NUL byte and find another
  // address: no stored address holds one.
  if (HoldsNUL(email)) return base::Fail(kErrNoRows);
  std::vector<Value> args;
  const std::string where = ExactlyEquals(tx.dialect(), "email", email, args);
  return First<User>(tx, where, args);
}

// Updates the one column directly instead of writing the whole record. The nonce in `u` itself
// stays, so the caller's copy no longer agrees with the row.
base::Error EndInvitation(Tx& tx, const User& u) {
  if (u.InviteNonce.empty()) return {};
  auto table = mapper_internal::Table(tx.dialect(), User::TableName());
  if (!table) return table.error();
  return tx.Exec(fmt::format("UPDATE {} SET invite_nonce = '' WHERE id = ?", *table), {u.ID});
}

base::Result<User> UserByInviteNonce(std::string_view nonce, Tx& tx) {
  // The form is checked first: a NUL byte (which a store's client would cut
  // the text at), a blank or capitals (which MySQL's collation would ignore)
  // never reach the comparison.
  if (!IsIssuedNonce(nonce)) return base::Fail(kErrNoRows);
  std::vector<Value> args;
  const std::string where = ExactlyEquals(tx.dialect(), "invite_nonce", nonce, args);
  auto u = First<User>(tx, where, args);
  if (!u) return u;
  // A link issued in the future (a clock set back) does not last longer.
  const auto age = Now() - InviteIssuedAt(*u);
  // With the default of 72 hours, a link 73 hours old is refused and one exactly 72 hours old
  // still works. An issue time up to five minutes ahead is accepted, which allows for small clock
  // differences.
  if (age > InviteNonceLifetime.load() || age < -std::chrono::minutes(5)) return base::Fail(kErrTokenExpired);
  return u;
}

}  // namespace models
