/*
 * Keeps a permission list sorted and free of repeats, which is what lets every lookup be a binary
 * search. Single changes find their place first and then insert or erase there, while whole lists
 * are appended, sorted and merged. The privilege mapping and the stream output build on the same
 * sets.
 */
#include "dravenite/meta/permissions_set.h"

#include <algorithm>
#include <atomic>
#include <ostream>

#include <fmt/format.h>

namespace dravenite::meta {

PermissionsSet::PermissionsSet(std::initializer_list<Permission> perms)
    : PermissionsSet(std::span<const Permission>(perms.begin(), perms.size())) {}

PermissionsSet::PermissionsSet(std::span<const Permission> perms)
    : perms_(perms.begin(), perms.end()) {
  std::sort(perms_.begin(), perms_.end());
  // `std::unique` only drops neighbours that are equal, so the sort has to come first.
  perms_.erase(std::unique(perms_.begin(), perms_.end()), perms_.end());
}

PermissionsSet::const_iterator PermissionsSet::Position(Permission p) const {
  return std::lower_bound(perms_.begin(), perms_.end(), p);
}

namespace {

// Shared by all sets in the process, so it is atomic; relaxed order is enough for a plain count
// that guards no other data.
std::atomic<std::uint64_t> moved_by_add{0};

}  // namespace

std::uint64_t PermissionsSet::MovedByAdd() { return moved_by_add.load(std::memory_order_relaxed); }

PermissionsSet& PermissionsSet::Add(Permission p) & {
  auto it = Position(p);
  if (it == perms_.end() || *it != p) {
    // Counted before the insert, which invalidates `it`. Adding 5 to {3, 8} finds the position of
    // 8 and counts one move; adding 17 counts none.
    moved_by_add.fetch_add(static_cast<std::uint64_t>(perms_.end() - it), std::memory_order_relaxed);
    perms_.insert(it, p);
  }
  return *this;
}

PermissionsSet& PermissionsSet::AddAll(std::span<const Permission> perms) & {
  if (perms.empty()) return *this;
  const auto held = static_cast<std::ptrdiff_t>(perms_.size());
  // `perms` must not view this set's own list, because a vector cannot insert a range of its own
  // elements.
  perms_.insert(perms_.end(), perms.begin(), perms.end());
  // Taken from the old length after the insert, since growing the vector may have moved its
  // storage.
  const auto added = perms_.begin() + held;
  if (!std::is_sorted(added, perms_.end())) std::sort(added, perms_.end());
  // Merging is needed only when the smallest new value is below the largest held one. For {2, 4}
  // plus {5, 3} the tail sorts to 3, 5, and 3 < 4 merges to {2, 3, 4, 5}. `held > 0` keeps `added
  // - 1` inside the list.
  if (held > 0 && *added < *(added - 1)) std::inplace_merge(perms_.begin(), added, perms_.end());
  perms_.erase(std::unique(perms_.begin(), perms_.end()), perms_.end());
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
  // Reached by any number that matches no case above.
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
