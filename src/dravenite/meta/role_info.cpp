/*
 * Answers whether a user holds a permission through a role: the user must be in the role's list
 * and the role's scoped permissions must cover the resource. The edits leave the member list
 * sorted, which the binary search of the membership test needs, while decoding copies the list as
 * it comes. The free function asks role after role and stops at the first that grants.
 */
#include "dravenite/meta/role_info.h"

#include <algorithm>

#include "dravenite/meta/internal/meta.pb.h"

namespace dravenite::meta {

bool RoleInfo::HasUser(std::string_view name) const {
  auto it = std::lower_bound(Users.begin(), Users.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != Users.end() && *it == name;
}

void RoleInfo::AddUsers(std::span<const std::string> names) {
  for (const std::string& name : names) {
    // A linear search, because names appended earlier in this loop are not in order yet.
    if (std::find(Users.begin(), Users.end(), name) == Users.end()) Users.push_back(name);
  }
  std::sort(Users.begin(), Users.end());
}

void RoleInfo::RemoveUsers(std::span<const std::string> names) {
  for (const std::string& name : names) {
    auto it = std::find(Users.begin(), Users.end(), name);
    if (it != Users.end()) Users.erase(it);
  }
  // Erasing keeps the order; the sort matters for a list that unmarshal took unsorted.
  std::sort(Users.begin(), Users.end());
}

bool RoleInfo::Authorized(std::string_view user, std::string_view resource,
                          Permission perm) const {
  return HasUser(user) && Permissions.Contains(resource, perm);
}

void RoleInfo::marshal(dinternal::RoleInfo* out) const {
  out->set_name(Name);
  Permissions.marshalTo(out->mutable_permissions());
  for (const std::string& user : Users) out->add_users(user);
}

void RoleInfo::unmarshal(const dinternal::RoleInfo& in) {
  Name = in.name();
  // Cleared first because unmarshalFrom adds to the entries already there.
  Permissions = ScopedPermissions();
  Permissions.unmarshalFrom(in.permissions());
  Users.assign(in.users().begin(), in.users().end());
}

void SortRoleInfos(RoleInfos& roles) {
  std::sort(roles.begin(), roles.end(),
            [](const RoleInfo& a, const RoleInfo& b) { return a.Name < b.Name; });
}

bool Authorized(const RoleInfos& roles, std::string_view user, std::string_view resource,
                Permission perm) {
  for (const RoleInfo& role : roles) {
    if (role.Authorized(user, resource, perm)) return true;
  }
  return false;
}

}  // namespace dravenite::meta
