// RoleInfo: a named bundle of scoped permissions held by every member user,
// and RoleInfos, the role list of the cluster meta data ordered by name.
//
// A role's membership is kept only in its own user list (ascending byte-wise,
// each name once); user records do not list their roles, and member names
// are not checked against the cluster users. The membership test is a
// binary search and relies on that order; a list decoded from a snapshot is
// taken as sent.
//
// Thread safety: plain values; one thread at a time per value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravenite/meta/permission.h"
#include "dravenite/meta/scoped_permissions.h"

namespace dinternal {
class RoleInfo;
}  // namespace dinternal

namespace dravenite::meta {

struct RoleInfo {
  std::string Name{};
  ScopedPermissions Permissions{};  // held by every member
  std::vector<std::string> Users{};  // member names, sorted, unique

  // True when `name` is a member (exact, case-sensitive).
  bool HasUser(std::string_view name) const;
  // Adds each name not yet a member (once, however often it is given), then
  // sorts the list.
  void AddUsers(std::span<const std::string> names);
  // Removes the first occurrence of each given name, then sorts the list.
  void RemoveUsers(std::span<const std::string> names);
  // True when `user` is a member and the role's permissions contain
  // `perm` on `resource` (or on the empty resource).
  bool Authorized(std::string_view user, std::string_view resource, Permission perm) const;

  // A copy sharing nothing with this role.
  RoleInfo clone() const { return *this; }
  // Fills `out`: Name always written, one ScopedPermission per resource, the
  // member names in list order.
  void marshal(dinternal::RoleInfo* out) const;
  // Replaces every field from `in`; member names are taken in message
  // order, not sorted.
  void unmarshal(const dinternal::RoleInfo& in);

  friend bool operator==(const RoleInfo&, const RoleInfo&) = default;
};

// A role list, ordered by ascending byte-wise name.
using RoleInfos = std::vector<RoleInfo>;

// Sorts roles by name.
void SortRoleInfos(RoleInfos& roles);
// True when some role of the list, in list order, authorizes.
bool Authorized(const RoleInfos& roles, std::string_view user, std::string_view resource,
                Permission perm);

}  // namespace dravenite::meta
