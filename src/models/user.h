// Console users (table users) and their operations: validation, password
// hashing and checking, creation, password reset, invitation look-up and
// decoration with their cluster links.
//
// The clear `Password`, `PasswordConfirmation` and `OldPassword` exist only
// while a form or a cloud login is handled; the store keeps `Hash`, the
// bcrypt hash, in the column password.
//
// Thread safety: a plain record; operations use the given transaction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/mapper.h"
#include "models/tx.h"
#include "models/user_cluster_link.h"
#include "validate/errors.h"
#include "validate/validator.h"

namespace models {

// What the cloud login layer reports about a signed-in provider user.
struct GothUser {
  std::string Email;
  std::string Name;  // display name
  std::string Provider;
  std::string UserID;
};

struct User {
  std::int64_t ID = 0;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string Password;
  std::string PasswordConfirmation;
  std::string OldPassword;
  std::string Hash;
  bool Admin = false;
  std::string InviteNonce;
  // When InviteNonce was issued, in seconds since 1970 (UTC); 0 for a
  // nonce issued before the console recorded it (column
  // invite_issued_unix). No JSON key: the body of a request never sets it.
  std::int64_t InviteIssuedUnix = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  UserClusterLinks ClusterLinks;
  std::string Name;

  static std::string_view TableName() { return "users"; }
  static const std::vector<Field<User>>& Fields();

  // Hash becomes the bcrypt hash (cost 10) of Password; on failure Hash is
  // left unchanged. Both run on the hashing pool: kErrBusy (429) when it is
  // full, which is no verdict on the password.
  base::Error HashPassword();
  // No error when Password matches Hash. A password longer than
  // kMaxPasswordBytes never matches (bcrypt reads only that many bytes, and
  // no password the console sets is longer), nor one holding a NUL byte.
  base::Error PasswordMatches() const;
  // "<first> <last>".
  std::string FullName() const;
  // Fills Email, FirstName, LastName (first two words of the display name)
  // and sets Password and PasswordConfirmation to the password derived for
  // the provider identity: a keyed hash (HMAC-SHA-256, lower-case hex) of
  // "<provider>-<user id>" in lower case under the server's secret (see
  // SetOAuthPasswordSecret). Fails when no secret is set, and with
  // kErrTextHoldsNUL (400) when the identity's text holds a NUL byte.
  base::Error FillFromGoth(const GothUser& g);

  // Lower-cases Email, then checks names, e-mail presence, format and
  // uniqueness.
  validate::Errors Validate(Tx& tx);
  // Password and its confirmation: present, equal, and of the lengths
  // below (kMinPasswordLength characters, kMaxPasswordBytes bytes).
  validate::Errors ValidatePassword() const;
  // Validate, and the address's form for mail (EmailNotAscii): for a new
  // user, whose address is entered now.
  validate::Errors ValidateNew(Tx& tx);
  validate::Errors ValidateUpdate(Tx& tx);
  validate::Errors ValidateResetPassword(Tx& tx) const;

  // Loads the user's cluster links and sets Name; both are set even when
  // the look-up fails.
  base::Error DecorateUser(Tx& tx);
};

using Users = std::vector<User>;

// Every password the console sets, for its own users and for cluster users
// it creates, has at least kMinPasswordLength characters and at most
// kMaxPasswordBytes bytes (the most bcrypt reads).
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// "Password must be at most 72 bytes long (...)." for a longer password,
// else "".
std::string PasswordTooLong(std::string_view password);
// "Email must be written ...": the refusal of an address holding
// characters other than ASCII, else "". The console's mail goes out without
// SMTPUTF8, which such an address needs, so every form that enters an
// address (a new user, a changed address) refuses it under the key "email";
// an address stored before stays usable for signing in.
std::string EmailNotAscii(std::string_view email);
// The checks of a password set without a confirmation (a cluster user's):
// present, and of the lengths above, under the key "password".
validate::Errors ValidateNewPassword(const std::string& password);

// Whether `a` and `b` name one e-mail address as the console stores
// addresses: validation lower-cases ASCII letters before a user is written.
bool SameEmail(std::string_view a, std::string_view b);

// Decorates each user in order; stops at the first failure.
base::Error DecorateUsers(Tx& tx, Users& users);

// The users linked to the cluster whose ID is `cluster_id` as records carry
// it (compared as IDToStore stores it), in the store's order.
base::Result<Users> UsersLinkedToCluster(Tx& tx, std::string_view cluster_id);

// The user whose e-mail address is `email`, compared byte for byte on every
// store (MySQL's default collation would take "ADA@example.com " for
// "ada@example.com"); kErrNoRows when none, and for an address holding a NUL
// byte (which a store's client would cut short there).
base::Result<User> UserByEmail(Tx& tx, std::string_view email);

// Ends the user's outstanding invitation or reset link, if any: called when
// the user has signed in, which proves he needs none. Changes nothing else of
// the row (not even updated_at), so it cannot undo a change made meanwhile.
base::Error EndInvitation(Tx& tx, const User& u);

// The length of an invitation or reset nonce: kInviteNonceLength random
// lower-case hexadecimal characters, the only form the console issues.
inline constexpr std::size_t kInviteNonceLength = 64;
// Whether `nonce` has the form the console issues.
bool IsIssuedNonce(std::string_view nonce);

// 400: text holding a NUL byte, which no field of a user may hold.
extern const base::Error kErrTextHoldsNUL;

// Validates (ValidateNew), hashes the password and inserts the user.
validate::Outcome CreateUser(Tx& tx, User& u);
// Validates the new password, hashes it, clears InviteNonce, updates the row.
validate::Outcome ResetUserPassword(Tx& tx, User& u);
// The user holding the invitation or reset nonce. Only a nonce of the form
// the console issues (IsIssuedNonce) is looked up, and compared byte for byte
// on every store; anything else, the empty nonce that every user without a
// pending invitation holds among them, matches nobody (kErrNoRows).
// A nonce is refused with kErrTokenExpired (which unwraps to kErrNoRows, so
// it reads as an unknown token) once it was issued longer than
// InviteNonceLifetime ago (InviteIssuedAt): every page that consumes an
// invitation or reset link goes through here, so one expiry rule holds for
// all of them.
base::Result<User> UserByInviteNonce(std::string_view nonce, Tx& tx);

// Sets the user's nonce, issued now (InviteIssuedUnix); the caller writes
// the row. Every place that issues an invitation or reset link calls it.
void IssueInviteNonce(User& u, std::string nonce);
// When the user's nonce was issued: InviteIssuedUnix, or, for a nonce issued
// before that was recorded, the last change of the row (the rule such links
// were issued under, so that they keep working or stay expired).
Time InviteIssuedAt(const User& u);
// The issue time to write with a user who keeps his nonce: `stored`'s
// InviteIssuedUnix, or, for a nonce issued before that was recorded, the
// time InviteIssuedAt reads for it now (the row's last change), which the
// write moves: the link keeps its deadline. `stored` is the row as read
// before the change. Every place that writes a user and keeps his nonce
// stores it.
std::int64_t InviteIssuedUnixToKeep(const User& stored);

// How long an invitation or reset link stays usable, counted from when it
// was issued: later changes of the user (a rename) do not extend it.
// Default 72 hours: long enough for an invitation sent before a weekend,
// short enough for a reset link. Set at start-up; tests may change it
// between requests.
extern std::atomic<std::chrono::seconds> InviteNonceLifetime;
extern const base::Error kErrTokenExpired;

// The secret under which cloud-login passwords are derived. Configuration
// sets it at start-up; when never set, the environment variable
// SESSION_SECRET is used.
void SetOAuthPasswordSecret(std::string secret);

// Checks that no other row of `Table` holds Value, byte for byte as the unique
// index compares, in the column of Field's key (and "id != ?" when ID is not
// 0). A failed look-up adds nothing. "<Field> has already been taken."
struct UniquenessValidator : validate::Validator {
  UniquenessValidator(Tx* tx, std::string table, std::int64_t id, std::string field, std::string value)
      : TX(tx), Table(std::move(table)), ID(id), Field(std::move(field)), Value(std::move(value)) {}
  Tx* TX;
  std::string Table;
  std::int64_t ID;
  std::string Field;
  std::string Value;
  void IsValid(validate::Errors& errors) const override;
};

// "<Field> does not match confirmation." when the two texts differ.
struct PasswordValidator : validate::Validator {
  PasswordValidator(std::string field, std::string password, std::string confirmation)
      : Field(std::move(field)), Password(std::move(password)), PasswordConfirmation(std::move(confirmation)) {}
  std::string Field;
  std::string Password;
  std::string PasswordConfirmation;
  void IsValid(validate::Errors& errors) const override;
};

// The e-mail address pattern the user validation uses.
const std::string& EmailPattern();

}  // namespace models
