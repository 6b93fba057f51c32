// ScopedPermissions: the permissions of a cluster user or role, per resource.
//
// A map from resource name (a database name) to the `PermissionsSet` held
// there. The empty resource "" stands for the whole cluster: a permission
// held there counts for every database, while one held on a database does
// not count for the empty resource. A resource without an entry holds
// nothing. Entries are kept in ascending byte-wise order of the resource.
//
// Also here: the administrator list, the permissions that may be held only
// on the empty resource, the protobuf form (one `ScopedPermission` message
// per resource) and `Permissions`, the JSON form with permission names that
// the meta nodes' user requests carry.
//
// Thread safety: plain values without locks; concurrent reads are safe, a
// write needs the caller's exclusion. The cluster meta data that holds these
// maps is replaced whole rather than changed while others read it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "dravenite/meta/permissions_set.h"

namespace dravenite::meta {

// The protobuf form of one resource's set, as the `ScopedPermission` message
// carries it: field 1 the resource (written also when empty), field 2 the
// permission numbers as signed 32-bit integers.
struct ScopedPermissionEntry {
  std::string Resource;
  std::vector<std::int32_t> Permissions;

  friend bool operator==(const ScopedPermissionEntry&, const ScopedPermissionEntry&) = default;
};

class ScopedPermissions {
 public:
  using Map = std::map<std::string, PermissionsSet, std::less<>>;
  using const_iterator = Map::const_iterator;

  ScopedPermissions() = default;
  ScopedPermissions(std::initializer_list<std::pair<const std::string, PermissionsSet>> entries)
      : map_(entries) {}

  // A deep copy.
  ScopedPermissions Clone() const { return *this; }

  // Adds the permissions to the resource's set, creating the entry when
  // needed. With no permissions, no entry is created.
  void Add(std::string_view resource, std::span<const Permission> perms);
  void Add(std::string_view resource, std::initializer_list<Permission> perms) {
    Add(resource, std::span<const Permission>(perms.begin(), perms.size()));
  }
  void Add(std::string_view resource, const PermissionsSet& perms) { Add(resource, perms.list()); }

  // Removes each permission from the resource's set. A resource without an
  // entry is left alone; an entry whose last permission goes stays, empty.
  void Delete(std::string_view resource, std::span<const Permission> perms);
  void Delete(std::string_view resource, std::initializer_list<Permission> perms) {
    Delete(resource, std::span<const Permission>(perms.begin(), perms.size()));
  }
  void Delete(std::string_view resource, const PermissionsSet& perms) {
    Delete(resource, perms.list());
  }

  // Whether `p` counts on `resource`: held there, or, for a resource other
  // than "", held on the empty resource.
  bool Contains(std::string_view resource, Permission p) const;
  // Whether `p` is held on exactly that resource.
  bool contains(std::string_view resource, Permission p) const;

  // True when, for every resource of `other`, this map has an entry with
  // exactly the same permissions. Resources that only this map holds are not
  // looked at, so the empty map matches every map.
  bool Matches(const ScopedPermissions& other) const;

  // The protobuf form: one entry per resource, in resource order. Numbers
  // that do not fit the message's 32-bit field (only a peer's unnamed
  // numbers can be that large) are left out rather than cut down to some
  // other, possibly named, permission.
  std::vector<ScopedPermissionEntry> marshal() const;
  // Adds the numbers of every entry under the entry's resource. Entries
  // without numbers add nothing; entries that repeat a resource are merged;
  // the sets come out sorted and without duplicates. The numbers of each
  // resource go into its set at once, so any order and any repetition of
  // numbers or entries costs n log n.
  void unmarshal(std::span<const ScopedPermissionEntry> entries);

  // The same two over generated protobuf messages (anything with
  // `resource()`/`permissions()` and `add()`/`set_resource()`/
  // `add_permissions()`, the numbers held in one array), so callers need no
  // copy through the entry type.
  template <class RepeatedMessages>
  void marshalTo(RepeatedMessages* out) const {
    for (const auto& [resource, set] : map_) {
      auto* msg = out->Add();
      msg->set_resource(resource);
      for (Permission p : set) {
        if (FitsMessage(p)) msg->add_permissions(static_cast<std::int32_t>(p));
      }
    }
  }
  template <class RepeatedMessages>
  void unmarshalFrom(const RepeatedMessages& messages) {
    std::vector<Numbers> lists;
    lists.reserve(static_cast<std::size_t>(messages.size()));
    for (const auto& msg : messages) {
      const auto& numbers = msg.permissions();
      if (numbers.empty()) continue;
      lists.push_back({msg.resource(), {numbers.data(), static_cast<std::size_t>(numbers.size())}});
    }
    AddNumbers(lists);
  }

  // Whether the permission's number fits the protobuf form.
  static bool FitsMessage(Permission p) {
    auto n = static_cast<std::int64_t>(p);
    return n >= INT32_MIN && n <= INT32_MAX;
  }

  // Map access.
  // The set held on exactly that resource, or nullptr.
  const PermissionsSet* Find(std::string_view resource) const;
  // Replaces the resource's set (an empty set keeps an empty entry).
  void Set(std::string resource, PermissionsSet set) { map_[std::move(resource)] = std::move(set); }
  // Removes the resource's entry.
  void Erase(std::string_view resource);
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

  friend bool operator==(const ScopedPermissions&, const ScopedPermissions&) = default;

 private:
  // The numbers of one entry of the protobuf form.
  struct Numbers {
    std::string_view resource;
    std::span<const std::int32_t> numbers;
  };
  // Adds the numbers of every list (none empty) under its resource, each
  // resource's at once; reorders `lists`.
  void AddNumbers(std::vector<Numbers>& lists);

  Map map_;
};

// The administrator list, in ascending order: ViewAdmin, ViewTavisketch,
// CreateDatabase, CreateUserAndRole, DropDatabase, DropData, ReadData,
// WriteData, ManageContinuousQuery, ManageQuery, ManageSubscription, Monitor.
const std::array<Permission, 12>& AdminPermissions();

// Adds the administrator list on the empty resource.
void AddAdminPermissions(ScopedPermissions& perms);

// The permissions that may be held only on the empty resource, in this
// order: CreateDatabase, DropDatabase, ManageShard, AddRemoveNode, Rebalance,
// CopyShard.
const std::array<Permission, 6>& clusterOnlyPermissions();

// The JSON form with names: resource to a list of permission names, as the
// meta nodes' user requests carry it. A plain map; the names are checked
// only when converting.
class Permissions : public std::map<std::string, std::vector<std::string>, std::less<>> {
 public:
  using std::map<std::string, std::vector<std::string>, std::less<>>::map;

  // The scoped map that the names stand for. Fails with "invalid permission:
  // <name>" for a name that is not a permission, and with
  // "cluster-only permission \"<name>\" cannot be associated with resource
  // \"<resource>\"" for a cluster-only permission on a resource other than
  // "". A resource with an empty list gives no entry.
  base::Result<::dravenite::meta::ScopedPermissions> ScopedPermissions() const;

  // Sets, for each resource of `perms`, this map's entry to the names of its
  // set in set order (an empty list for an empty set). Entries for other
  // resources stay.
  void FromScopedPermissions(const ::dravenite::meta::ScopedPermissions& perms);
};

// The JSON text of a scoped map: an object from resource to an array of
// permission names, keys in ascending order, e.g. {"":["ViewAdmin"],"db1":["ReadData"]}.
std::string ScopedPermissionsJSON(const ScopedPermissions& perms);

// Reads the JSON text of a scoped map. Each array element is a permission
// name or a bare integer (stored unchanged); a null map or a null list reads
// as empty. The sets come out sorted and without duplicates. Malformed text
// and values of the wrong JSON type fail; an element fails with the error of
// `UnmarshalJSON` (permission.h).
base::Result<ScopedPermissions> ParseScopedPermissionsJSON(std::string_view json);

// JSON writing for nlohmann-json: an object from resource to names.
template <class BasicJsonType>
void to_json(BasicJsonType& j, const ScopedPermissions& perms) {
  j = BasicJsonType::object();
  for (const auto& [resource, set] : perms) to_json(j[resource], set);
}

// For test and log output: {"": [ViewAdmin(1)], "db1": [ReadData(8)]}.
std::ostream& operator<<(std::ostream& os, const ScopedPermissions& perms);

}  // namespace dravenite::meta
