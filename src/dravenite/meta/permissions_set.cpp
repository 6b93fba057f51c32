#include "dravenite/meta/permissions_set.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace dravenite::meta {

PermissionsSet::PermissionsSet(std::initializer_list<Permission> perms)
    : PermissionsSet(std::span<const Permission>(perms.begin(), perms.size())) {}

PermissionsSet::PermissionsSet(std::span<const Permission> perms)
    : perms_(perms.begin(), perms.end()) {
  std::sort(perms_.begin(), perms_.end());
  perms_.erase(std::unique(perms_.begin(), perms_.end()), perms_.end());
}

PermissionsSet::const_iterator PermissionsSet::Position(Permission p) const {
  return std::lower_bound(perms_.begin(), perms_.end(), p);
}

PermissionsSet& PermissionsSet::Add(Permission p) & {
  auto it = Position(p);
  if (it == perms_.end() || *it != p) perms_.insert(it, p);
  return *this;
}

PermissionsSet& PermissionsSet::Delete(Permission p) & {
  auto it = Position(p);
  if (it != perms_.end() && *it == p) perms_.erase(it);
  return *this;
}

bool PermissionsSet::Contains(Permission p) const {
  auto it = Position(p);
  return it != perms_.end() && *it == p;
}

base::Result<PermissionsSet> ParsePrivilege(kestrodb::kestroql::Privilege privilege) {
  using kestrodb::kestroql::Privilege;
  switch (privilege) {
    case Privilege::PrivilegeNone:
      return PermissionsSet{Permission::NoPermissions};
    case Privilege::PrivilegeRead:
      return PermissionsSet{Permission::ReadData};
    case Privilege::PrivilegeWrite:
      return PermissionsSet{Permission::WriteData};
    case Privilege::PrivilegeAll:
      return PermissionsSet{Permission::ReadData, Permission::WriteData};
  }
  return base::Fail(
      fmt::format("invalid KestroQL value: {}", static_cast<std::int32_t>(privilege)));
}

std::ostream& operator<<(std::ostream& os, const PermissionsSet& set) {
  os << '[';
  const char* sep = "";
  for (Permission p : set) {
    os << sep << p;
    sep = ", ";
  }
  return os << ']';
}

}  // namespace dravenite::meta
