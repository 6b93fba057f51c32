// PermissionsSet: the permissions held on one resource.
//
// A list of permissions kept in ascending numeric order without duplicates;
// membership is a binary search. Every way of building a set keeps that
// order, including the list constructor and the JSON and protobuf readers,
// so a set received out of order from a peer still answers lookups right.
//
// Add and Delete change the set in place and return it, so a caller may
// write `s.Add(p)` or chain calls on a temporary. Add puts one permission in
// its place, moving the larger ones up: a set built one permission at a
// time from a long list out of order costs the square of its length, so
// lists (a peer's decoded snapshot or reply) go in whole through AddAll or
// the list constructor, which cost n log n in any order.
//
// Thread safety: a plain value; concurrent reads are safe, a write needs the
// caller's exclusion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <vector>

#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "kestrodb/kestroql/privilege.h"

namespace dravenite::meta {

class PermissionsSet {
 public:
  using const_iterator = std::vector<Permission>::const_iterator;

  PermissionsSet() = default;
  // The given permissions, sorted, each once.
  PermissionsSet(std::initializer_list<Permission> perms);
  explicit PermissionsSet(std::span<const Permission> perms);

  // A copy with the same permissions.
  PermissionsSet Clone() const { return *this; }

  // Inserts `p` at its place unless it is held already.
  PermissionsSet& Add(Permission p) &;
  PermissionsSet&& Add(Permission p) && { return std::move(Add(p)); }
  // Adds every permission of `perms`, in any order and with repeats: they
  // are sorted once and merged with the set.
  PermissionsSet& AddAll(std::span<const Permission> perms) &;
  // Removes `p` when it is held; nothing happens otherwise.
  PermissionsSet& Delete(Permission p) &;
  PermissionsSet&& Delete(Permission p) && { return std::move(Delete(p)); }
  bool Contains(Permission p) const;

  size_t Len() const { return perms_.size(); }
  size_t size() const { return perms_.size(); }
  bool empty() const { return perms_.empty(); }
  Permission operator[](size_t i) const { return perms_[i]; }
  const_iterator begin() const { return perms_.begin(); }
  const_iterator end() const { return perms_.end(); }
  const std::vector<Permission>& list() const { return perms_; }

  // How many held permissions Add has moved up to make room, over the
  // whole process: what building sets one permission at a time has cost,
  // which tests read to tell that a list went in whole.
  static std::uint64_t MovedByAdd();

  // Same permissions (the order is the same in every set).
  friend bool operator==(const PermissionsSet&, const PermissionsSet&) = default;

 private:
  // The first position whose permission is not less than `p`.
  const_iterator Position(Permission p) const;

  std::vector<Permission> perms_;
};

// The permissions that a query-language privilege stands for:
//   NO PRIVILEGES -> [NoPermissions], READ -> [ReadData],
//   WRITE -> [WriteData], ALL PRIVILEGES -> [ReadData, WriteData].
// Any other value fails with a new error "invalid KestroQL value: <n>".
base::Result<PermissionsSet> ParsePrivilege(kestrodb::kestroql::Privilege privilege);

// JSON writing for nlohmann-json: an array of names in set order.
template <class BasicJsonType>
void to_json(BasicJsonType& j, const PermissionsSet& set) {
  j = BasicJsonType::array();
  for (Permission p : set) j.push_back(std::string(String(p)));
}

// For test and log output: "[ReadData(8), WriteData(9)]".
std::ostream& operator<<(std::ostream& os, const PermissionsSet& set);

}  // namespace dravenite::meta
