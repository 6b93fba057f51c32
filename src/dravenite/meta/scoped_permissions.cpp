/*
 * Keeps permission sets per resource in an ordered map and converts them to and from protobuf
 * entries and name lists. Lookups fall back from a resource to the empty one, which stands for the
 * whole cluster. Decoded numbers from either protobuf path meet in AddNumbers, which groups them
 * by resource and hands each group to Add. The conversion from names is the strict one: it rejects
 * unknown names and cluster-only permissions on a single database, checks that Add itself does not
 * make.
 */
#include "dravenite/meta/scoped_permissions.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/go_quote.h"

namespace dravenite::meta {

void ScopedPermissions::Add(std::string_view resource, std::span<const Permission> perms) {
  if (perms.empty()) return;
  auto it = map_.find(resource);
  // The lookup works on the view; a string for the key is built only when the entry is new.
  if (it == map_.end()) it = map_.emplace(std::string(resource), PermissionsSet()).first;
  it->second.AddAll(perms);
}

void ScopedPermissions::Delete(std::string_view resource, std::span<const Permission> perms) {
  auto it = map_.find(resource);
  if (it == map_.end()) return;
  for (Permission p : perms) it->second.Delete(p);
}

bool ScopedPermissions::contains(std::string_view resource, Permission p) const {
  const PermissionsSet* set = Find(resource);
  return set != nullptr && set->Contains(p);
}

bool ScopedPermissions::Contains(std::string_view resource, Permission p) const {
  // For "" the first test has already looked at the cluster-wide set, so a second lookup is
  // skipped.
  return contains(resource, p) || (!resource.empty() && contains("", p));
}

bool ScopedPermissions::Matches(const ScopedPermissions& other) const {
  for (const auto& [resource, want] : other) {
    const PermissionsSet* have = Find(resource);
    // A missing entry differs from an empty set: if `other` holds db1 with no permissions, this
    // map needs an empty db1 entry to match.
    if (have == nullptr || *have != want) return false;
  }
  return true;
}

std::vector<ScopedPermissionEntry> ScopedPermissions::marshal() const {
  std::vector<ScopedPermissionEntry> out;
  out.reserve(map_.size());
  for (const auto& [resource, set] : map_) {
    ScopedPermissionEntry& e = out.emplace_back();
    e.Resource = resource;
    e.Permissions.reserve(set.size());
    for (Permission p : set) {
      if (FitsMessage(p)) e.Permissions.push_back(static_cast<std::int32_t>(p));
    }
  }
  return out;
}

void ScopedPermissions::unmarshal(std::span<const ScopedPermissionEntry> entries) {
  std::vector<Numbers> lists;
  lists.reserve(entries.size());
  for (const ScopedPermissionEntry& e : entries) {
    // The list elements only view the strings and numbers of `entries`, which must stay unchanged
    // until AddNumbers returns.
    if (!e.Permissions.empty()) lists.push_back({e.Resource, e.Permissions});
  }
  AddNumbers(lists);
}

// Sorting brings lists of the same resource side by side, so each resource needs one Add. For
// db1:[3], "":[1], db1:[1,3] the order becomes "", db1, db1; the db1 group counts three numbers,
// gathers them into `perms` and adds them together, leaving the set to drop the repeated 3.
void ScopedPermissions::AddNumbers(std::vector<Numbers>& lists) {
  if (lists.size() > 1) {
    std::sort(lists.begin(), lists.end(),
              [](const Numbers& a, const Numbers& b) { return a.resource < b.resource; });
  }
  std::vector<Permission> perms;
  for (std::size_t i = 0; i < lists.size();) {
    const std::string_view resource = lists[i].resource;
    std::size_t end = i, count = 0;
    // Finds the end of the group and its total size first, so that the reserve below covers the
    // whole group.
    for (; end < lists.size() && lists[end].resource == resource; ++end) count += lists[end].numbers.size();
    perms.clear();
    perms.reserve(count);
    for (; i < end; ++i) {
      // Numbers are cast without a check for a known name, so unnamed ones from a peer are kept.
      for (std::int32_t n : lists[i].numbers) perms.push_back(static_cast<Permission>(n));
    }
    Add(resource, perms);
  }
}

const PermissionsSet* ScopedPermissions::Find(std::string_view resource) const {
  auto it = map_.find(resource);
  return it == map_.end() ? nullptr : &it->second;
}

void ScopedPermissions::Erase(std::string_view resource) {
  auto it = map_.find(resource);
  if (it != map_.end()) map_.erase(it);
}

const std::array<Permission, 12>& AdminPermissions() {
  static constexpr std::array<Permission, 12> kAdmin = {
      Permission::ViewAdmin,   Permission::ViewTavisketch,        Permission::CreateDatabase,
      Permission::CreateUserAndRole, Permission::DropDatabase,    Permission::DropData,
      Permission::ReadData,    Permission::WriteData,             Permission::ManageContinuousQuery,
      Permission::ManageQuery, Permission::ManageSubscription,    Permission::Monitor,
  };
  return kAdmin;
}

void AddAdminPermissions(ScopedPermissions& perms) { perms.Add("", AdminPermissions()); }

// ManageShard, AddRemoveNode, Rebalance and CopyShard are listed here but not among the
// administrator permissions, so AddAdminPermissions does not grant them.
const std::array<Permission, 6>& clusterOnlyPermissions() {
  static constexpr std::array<Permission, 6> kClusterOnly = {
      Permission::CreateDatabase, Permission::DropDatabase, Permission::ManageShard,
      Permission::AddRemoveNode,  Permission::Rebalance,    Permission::CopyShard,
  };
  return kClusterOnly;
}

base::Result<::dravenite::meta::ScopedPermissions> Permissions::ScopedPermissions() const {
  ::dravenite::meta::ScopedPermissions out;
  const auto& cluster_only = clusterOnlyPermissions();
  for (const auto& [resource, names] : *this) {
    for (const std::string& name : names) {
      auto p = ParsePermission(name);
      if (!p) return base::Fail(p.error());
      // The first bad name ends the conversion with an error, and what `out` has gathered is
      // dropped. DropDatabase under "db1" fails here, while under "" it is added.
      if (!resource.empty() &&
          std::find(cluster_only.begin(), cluster_only.end(), *p) != cluster_only.end()) {
        return base::Fail(fmt::format("cluster-only permission {} cannot be associated with resource {}",
                                      base::GoQuote(String(*p)), base::GoQuote(resource)));
      }
      out.Add(resource, {*p});
    }
  }
  return out;
}

void Permissions::FromScopedPermissions(const ::dravenite::meta::ScopedPermissions& perms) {
  // An empty set becomes an empty name list, which ScopedPermissions() turns into no entry, so
  // empty entries are lost on the way back.
  for (const auto& [resource, set] : perms) {
    std::vector<std::string> names;
    names.reserve(set.size());
    for (Permission p : set) names.emplace_back(String(p));
    (*this)[resource] = std::move(names);
  }
}

std::ostream& operator<<(std::ostream& os, const ScopedPermissions& perms) {
  os << '{';
  const char* sep = "";
  for (const auto& [resource, set] : perms) {
    os << sep << base::GoQuote(resource) << ": " << set;
    sep = ", ";
  }
  return os << '}';
}

}  // namespace dravenite::meta
