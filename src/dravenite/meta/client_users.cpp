/*
 * Answers user lookups from the client's cached meta data and sends account changes to the meta
 * service as "user" actions. Passwords are hashed before a request is built, so the bodies carry a
 * hash and an empty password. A change becomes visible here only when the cached data catches up:
 * CreateUser waits for that, while the other changes return as soon as the service has answered.
 * mu_ guards the hash function, the cached data and the login cache where they are used directly,
 * and the slow bcrypt work runs with it released.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "dravenite/meta/bcrypt.h"
#include "dravenite/meta/client.h"
#include "dravenite/meta/errors.h"
#include "dravenite/meta/permissions_set.h"
#include "kestrodb/services/meta/errors.h"

namespace dravenite::meta {
namespace {

namespace kmeta = kestrodb::services::meta;
using kestrodb::kestroql::Privilege;

ScopedPermissions AdminSet() {
  ScopedPermissions p;
  AddAdminPermissions(p);
  return p;
}

// The body of a "/user" request; permissions none: null.
std::string UserAction(std::string_view action, std::string_view name, std::string_view password,
                       std::string_view hash, const ScopedPermissions* perms) {
  // ordered_json keeps insertion order, so the text has "action" before "user", and the user's
  // fields in the order they are set here.
  nlohmann::ordered_json user;
  user["name"] = std::string(name);
  user["password"] = std::string(password);
  user["hash"] = std::string(hash);
  user["permissions"] = perms == nullptr ? nlohmann::ordered_json(nullptr)
                                         : nlohmann::ordered_json::parse(ScopedPermissionsJSON(*perms));
  nlohmann::ordered_json body;
  body["action"] = std::string(action);
  body["user"] = std::move(user);
  // The replace handler turns invalid UTF-8 in a name into U+FFFD; the default handler would throw
  // from dump instead.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Takes the lock exclusively because CreateUser copies the function under a shared lock. An empty
// function is allowed and makes CreateUser fall back to BcryptHash.
void Client::SetHashPassword(HashPasswordFn fn) {
  std::unique_lock lock(mu_);
  hashPassword_ = std::move(fn);
}

// Permissions and the admin flag come from one snapshot taken here, which may be newer than the
// one the caller found `u` in. A user gone by then can therefore surface as an error from
// UserPermissions.
base::Result<kmeta::UserInfo> Client::toOSSUser(const UserInfo& u) const {
  auto snap = Snapshot();
  auto perms = snap->UserPermissions(u.Name);
  if (!perms) return base::Fail(perms.error());
  kmeta::UserInfo out;
  out.Name = u.Name;
  out.Hash = u.Hash;
  // Admin is derived, not stored: it holds when the user is authorized for the whole admin set.
  out.Admin = snap->Authorized(u.Name, AdminSet());
  kmeta::PrivilegeTable privileges;
  for (const auto& [resource, set] : *perms) {
    if (set.Contains(Permission::ReadData)) privileges[resource] = kestrodb::kestroql::PrivilegeRead;
  }
  out.Privileges = std::move(privileges);
  return out;
}

std::vector<kmeta::UserInfo> Client::Users() const {
  auto snap = Snapshot();
  std::vector<kmeta::UserInfo> out;
  out.reserve(snap->Users.size());
  for (const auto& u : snap->Users) {
    auto r = toOSSUser(u);
    // A user that fails to convert leaves an empty entry, so the result keeps the length and order
    // of the snapshot's list.
    out.push_back(r ? std::move(*r) : kmeta::UserInfo{});
  }
  return out;
}

// Scans linearly for an exact, case-sensitive match and returns a copy, which stays valid after
// the snapshot is released.
base::Result<UserInfo> Client::DraveniteUser(std::string_view name) const {
  auto snap = Snapshot();
  for (const auto& u : snap->Users) {
    if (u.Name == name) return u;
  }
  return base::Fail(kmeta::ErrUserNotFound);
}

base::Result<kmeta::UserInfo> Client::User(std::string_view name) const {
  auto u = DraveniteUser(name);
  if (!u) return base::Fail(u.error());
  return toOSSUser(*u);
}

bool Client::AdminUserExists() const {
  auto snap = Snapshot();
  for (const auto& u : snap->Users) {
    auto r = toOSSUser(u);
    // A user whose conversion fails counts as not being an admin, and the search goes on.
    if (r && r->Admin) return true;
  }
  return false;
}

std::size_t Client::UserCount() const { return Snapshot()->Users.size(); }

base::Result<std::map<std::string, Privilege>> Client::UserPrivileges(std::string_view name) const {
  return Snapshot()->UserPrivileges(name);
}

base::Result<std::optional<Privilege>> Client::UserPrivilege(std::string_view name, std::string_view database) const {
  return Snapshot()->UserPrivilege(name, database);
}

bool Client::Authorized(std::string_view name, const ScopedPermissions& perms) const {
  std::shared_lock lock(mu_);
  return cacheData_->Authorized(name, perms);
}

// Repeating a create is accepted if the stored user matches the request; otherwise the user is
// posted and then awaited in the cached data.
base::Result<kmeta::UserInfo> Client::CreateUser(std::string_view name, std::string_view password, bool admin) {
  // The function is copied out under the lock and called after it is released, so a slow hash does
  // not hold up writers of mu_.
  HashPasswordFn hash_fn;
  {
    std::shared_lock lock(mu_);
    hash_fn = hashPassword_;
  }
  auto hash = hash_fn ? hash_fn(password) : BcryptHash(password, BcryptCost.load());
  if (!hash) return base::Fail(hash.error());
  ScopedPermissions perms;
  if (admin) AddAdminPermissions(perms);

  auto existing = DraveniteUser(name);
  if (!existing && existing.error() != kmeta::ErrUserNotFound) return base::Fail(existing.error());
  if (existing) {
    // BcryptCompare gives an error on a mismatch, so a true value here means the password differs
    // from the stored one.
    if (BcryptCompare(existing->Hash, password)) return base::Fail(ErrUserExists);
    // Each requested permission set must equal the stored one, not merely be contained in it.
    // Without `admin` the request is empty, so the loop passes whatever the existing user holds.
    for (const auto& [resource, set] : perms) {
      const PermissionsSet* have = existing->Permissions.Find(resource);
      if (have == nullptr || !(*have == set)) return base::Fail(ErrUserExists);
    }
    return existing->KestroDBUser();
  }

  if (auto r = tryHTTP("POST", "user", UserAction("create", name, "", *hash, &perms)); !r) return base::Fail(r.error());

  std::this_thread::sleep_for(std::chrono::nanoseconds(1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(options_.user_wait);
  // A caller's own deadline can only shorten the wait: with user_wait at 1 s and 300 ms left for
  // the call, polling ends after about 300 ms.
  if (const auto call = callDeadline(); call && *call < deadline) deadline = *call;
  for (;;) {
    // The lookup comes before the deadline test, so it runs at least once. On expiry or closing,
    // the last lookup's error is returned even though the service accepted the create.
    auto u = User(name);
    if (u || std::chrono::steady_clock::now() >= deadline) return u;
    WakePoll();  // followed on the shared threads: poll now
    if (closingSignal()->WaitFor(10 * base::kMillisecond)) return u;
  }
}

base::Error Client::UpdateUser(std::string_view name, std::string_view password) {
  auto hash = BcryptHash(password, bcryptCost);
  if (!hash) return hash.error();
  auto r = tryHTTP("POST", "user", UserAction("change-password", name, "", *hash, nullptr));
  return r ? base::Error() : r.error();
}

base::Error Client::DropUser(std::string_view name) {
  auto r = tryHTTP("POST", "user", UserAction("delete", name, "", "", nullptr));
  return r ? base::Error() : r.error();
}

base::Error Client::updateUserPermissions(std::string_view action, std::string_view name, std::string_view,
                                          const ScopedPermissions& perms) {
  // An unknown user is reported from the cached data without sending a request.
  if (auto u = DraveniteUser(name); !u) return u.error();
  auto r = tryHTTP("POST", "user", UserAction(action, name, "", "", &perms));
  return r ? base::Error() : r.error();
}

base::Error Client::SetPrivilege(std::string_view name, std::string_view database, Privilege privilege) {
  auto set = ParsePrivilege(privilege);
  if (!set) return set.error();
  ScopedPermissions add;
  add.Add(database, *set);
  ScopedPermissions remove;
  remove.Add(database, {Permission::ReadData, Permission::WriteData});
  // The removal has to come first, because it takes away both read and write and would otherwise
  // strip what was just added. Going from read and write to read removes both, then adds read. If
  // the removal fails, nothing is added.
  if (auto err = updateUserPermissions("remove-permissions", name, database, remove)) return err;
  return updateUserPermissions("add-permissions", name, database, add);
}

base::Error Client::SetAdminPrivilege(std::string_view name, bool admin) {
  return updateUserPermissions(admin ? "add-permissions" : "remove-permissions", name, "", AdminSet());
}

std::string Client::hashWithSalt(std::string_view salt, std::string_view password) {
  std::string input;
  // Reserving the full size keeps the appends from reallocating, so the cleanse below covers the
  // one buffer that held the password. The result is raw digest bytes, not hex text.
  input.reserve(salt.size() + password.size());
  input.append(salt).append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<const char*>(digest), len);
}

base::Result<std::pair<std::string, std::string>> Client::saltedHash(std::string_view password) {
  std::string salt(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return base::Fail("crypto/rand: cannot read random bytes");
  std::string digest = hashWithSalt(salt, password);
  return std::make_pair(std::move(salt), std::move(digest));
}

// Tries a cheap salted SHA-256 match against the last successful login first, and falls back to
// bcrypt when there is no entry or it does not match.
base::Result<kmeta::UserInfo> Client::Authenticate(std::string_view name, std::string_view password) {
  UserInfo user;
  std::optional<authUser> entry;
  {
    std::shared_lock lock(mu_);
    const UserInfo* u = cacheData_->User(name);
    if (u == nullptr) return base::Fail(kmeta::ErrUserNotFound);
    // Copied while locked, since `u` points into cached data that may be replaced once the lock is
    // gone.
    user = *u;
    if (auto it = authCache_.find(user.Name); it != authCache_.end()) entry = it->second;
  }
  if (entry) {
    const std::string digest = hashWithSalt(entry->salt, password);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. A mismatch does not reject the
    // login; bcrypt still decides.
    if (digest.size() == entry->hash.size() && CRYPTO_memcmp(digest.data(), entry->hash.data(), digest.size()) == 0)
      return user.KestroDBUser();
  }
  if (BcryptCompare(user.Hash, password)) return base::Fail(kmeta::ErrAuthenticate);
  auto salted = saltedHash(password);
  if (!salted) return base::Fail(salted.error());
  {
    std::unique_lock lock(mu_);
    // Reached only after bcrypt accepted the password. Concurrent logins may each write an entry;
    // the last one stays.
    authCache_[user.Name] = authUser{.bhash = user.Hash, .salt = std::move(salted->first), .hash = std::move(salted->second)};
  }
  return user.KestroDBUser();
}

}  // namespace dravenite::meta
