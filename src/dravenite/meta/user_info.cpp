/*
 * Carries a cluster user between its in-memory value, its protobuf snapshot message and the
 * database's user type, leaving the permissions' encoding to ScopedPermissions; the hash goes
 * through each conversion but stays out of the printed text.
 */
#include "dravenite/meta/user_info.h"

#include <ostream>

#include "dravenite/meta/internal/meta.pb.h"

namespace dravenite::meta {

void UserInfo::marshal(dinternal::UserInfo* out) const {
  out->set_name(Name);
  out->set_hash(Hash);
  Permissions.marshalTo(out->mutable_permissions());
}

void UserInfo::unmarshal(const dinternal::UserInfo& in) {
  Name = in.name();
  Hash = in.hash();
  // Starts from an empty map so that a reused value carries no earlier resources into the new one.
  Permissions = ScopedPermissions();
  Permissions.unmarshalFrom(in.permissions());
}

kestrodb::services::meta::UserInfo UserInfo::KestroDBUser() const {
  kestrodb::services::meta::UserInfo out;
  out.Name = Name;
  out.Hash = Hash;
  out.Admin = Permissions.contains("", Permission::ViewAdmin);
  out.Privileges.emplace();
  return out;
}

std::ostream& operator<<(std::ostream& os, const UserInfo& user) {
  return os << "{Name: \"" << user.Name << "\", Permissions: " << user.Permissions << "}";
}

}  // namespace dravenite::meta
