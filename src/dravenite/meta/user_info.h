// UserInfo: one cluster user of the cluster meta data (name, password hash
// and the user's own scoped permissions), with its snapshot message form and
// its conversion to a database meta data user.
//
// The hash is a secret: it is never part of any text this type produces for
// logs (see operator<<).
//
// Thread safety: a plain value; one thread at a time per value.
#pragma once

#include <iosfwd>
#include <string>

#include "dravenite/meta/scoped_permissions.h"
#include "kestrodb/services/meta/data.h"

namespace dinternal {
class UserInfo;
}  // namespace dinternal

namespace dravenite::meta {

struct UserInfo {
  std::string Name;
  std::string Hash;  // stored password hash (bcrypt text); never log it
  ScopedPermissions Permissions;  // the user's own; "" means every resource

  // A copy sharing nothing with this user.
  UserInfo clone() const { return *this; }
  // Fills `out`: Name and Hash always written, one ScopedPermission per
  // resource.
  void marshal(dinternal::UserInfo* out) const;
  // Replaces every field from `in`; the permissions start from an empty map.
  void unmarshal(const dinternal::UserInfo& in);
  // The database meta data user of the same name and hash: an administrator
  // exactly when the user's own permissions hold ViewAdmin on the empty
  // resource; no privileges (an empty table).
  kestrodb::services::meta::UserInfo KestroDBUser() const;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// For test and log output: the name and permissions, never the hash.
std::ostream& operator<<(std::ostream& os, const UserInfo& user);

}  // namespace dravenite::meta
