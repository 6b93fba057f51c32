// Read-only operations of the meta data records.
#include "kestrodb/services/meta/data.h"

#include <algorithm>

#include "kestrodb/errors.h"
#include "kestrodb/services/meta/errors.h"

namespace kestrodb::services::meta {

// With no owners the search finds nothing, so an unowned shard belongs to no node, not to every
// node.
bool ShardInfo::OwnedBy(std::uint64_t node_id) const {
  return std::any_of(Owners.begin(), Owners.end(),
                     [&](const ShardOwner& o) { return o.NodeID == node_id; });
}

// Leaving out the end keeps neighbouring groups disjoint: 11:00 falls in the 11:00 to 12:00 group
// and not in the one ending at 11:00.
bool ShardGroupInfo::Contains(Time t) const { return !t.Before(StartTime) && t.Before(EndTime); }

// The queried range includes both ends while the group excludes its own end. A group from 10:00 to
// 11:00 overlaps 9:00 to 10:00, sharing the instant 10:00, but not 11:00 to 12:00.
bool ShardGroupInfo::Overlaps(Time min, Time max) const {
  return !StartTime.After(max) && EndTime.After(min);
}

std::optional<ShardInfo> ShardGroupInfo::ShardFor(std::uint64_t hash) const {
  // The modulo below would divide by zero without this test.
  if (Shards.empty()) return std::nullopt;
  // The result depends on both the number and the order of the shards, so adding, removing or
  // reordering them sends the same hash to a different shard.
  return Shards[hash % Shards.size()];
}

bool ShardGroupLess(const ShardGroupInfo& a, const ShardGroupInfo& b) {
  return a.StartTime.Before(b.StartTime);
}

void SortShardGroups(std::vector<ShardGroupInfo>& groups) {
  // The comparator must stay strict, because std::sort requires that equal elements never compare
  // as less than each other.
  std::sort(groups.begin(), groups.end(), ShardGroupLess);
}

const ShardGroupInfo* RetentionPolicyInfo::ShardGroupByTimestamp(Time t) const {
  for (const ShardGroupInfo& g : ShardGroups) {
    // A deleted group can cover the same hours as its live replacement, so the search moves on
    // instead of stopping here.
    if (!g.Contains(t) || g.Deleted()) continue;
    // Truncation cuts a group short without changing EndTime, so Contains still accepts times past
    // the cut. Skipping them lets a later group take the timestamp.
    if (g.Truncated() && !t.Before(g.TruncatedAt)) continue;
    return &g;
  }
  return nullptr;
}

ShardGroupInfo* RetentionPolicyInfo::ShardGroupByTimestamp(Time t) {
  // as_const selects the const overload; without it this method would call itself for ever.
  // Casting const away is valid because this object was reached as non-const.
  return const_cast<ShardGroupInfo*>(std::as_const(*this).ShardGroupByTimestamp(t));
}

std::vector<ShardGroupInfo*> RetentionPolicyInfo::ExpiredShardGroups(Time t) {
  std::vector<ShardGroupInfo*> out;
  // Without this return, a zero Duration would make each live group count as expired as soon as
  // its EndTime had passed.
  if (Duration == 0) return out;
  for (ShardGroupInfo& g : ShardGroups) {
    if (g.Deleted()) continue;
    // Time::Add cannot overflow, so a group ending near the end of the
    // representable range never looks expired by accident.
    if (g.EndTime.Add(Duration).Before(t)) out.push_back(&g);
  }
  return out;
}

std::vector<ShardGroupInfo*> RetentionPolicyInfo::DeletedShardGroups() {
  std::vector<ShardGroupInfo*> out;
  for (ShardGroupInfo& g : ShardGroups) {
    if (g.Deleted()) out.push_back(&g);
  }
  return out;
}

const RetentionPolicyInfo* DatabaseInfo::RetentionPolicy(std::string_view name) const {
  if (name.empty()) {
    name = DefaultRetentionPolicy;
    // The default must be tested as well, or an empty default would go on to match a policy whose
    // own name is empty.
    if (name.empty()) return nullptr;
  }
  for (const RetentionPolicyInfo& rp : RetentionPolicies) {
    if (rp.Name == name) return &rp;
  }
  return nullptr;
}

RetentionPolicyInfo* DatabaseInfo::RetentionPolicy(std::string_view name) {
  return const_cast<RetentionPolicyInfo*>(std::as_const(*this).RetentionPolicy(name));
}

std::vector<ShardInfo> DatabaseInfo::ShardInfos() const {
  std::vector<ShardInfo> out;
  for (const RetentionPolicyInfo& rp : RetentionPolicies) {
    for (const ShardGroupInfo& g : rp.ShardGroups) {
      // Only deletion leaves a group out; the shards of a truncated group are still returned,
      // since it keeps the data before its cut.
      if (g.Deleted()) continue;
      out.insert(out.end(), g.Shards.begin(), g.Shards.end());
    }
  }
  return out;
}

bool UserInfo::Authorize(kestroql::Privilege privilege, std::string_view database) const {
  // Tested before the table, because an administrator may have no privilege table at all.
  if (Admin) return true;
  if (!Privileges) return false;
  auto it = Privileges->find(database);
  if (it == Privileges->end()) return false;
  // Privileges are compared for equality, not ranked: an entry for writing does not grant reading,
  // and only PrivilegeAll covers other requests.
  return it->second == privilege || it->second == kestroql::PrivilegeAll;
}

base::Duration DerivedShardGroupDuration(base::Duration d) {
  constexpr base::Duration kDay = 24 * base::kHour;
  // Zero has to be handled first, or it would fall into the next case and get one hour. The later
  // limits are exclusive: exactly 2 days gives one day, and exactly 180 days gives seven.
  if (d == 0) return 7 * kDay;
  if (d < 2 * kDay) return base::kHour;
  if (d < 180 * kDay) return kDay;
  return 7 * kDay;
}

const DatabaseInfo* Data::Database(std::string_view name) const {
  for (const DatabaseInfo& db : Databases) {
    if (db.Name == name) return &db;
  }
  return nullptr;
}

DatabaseInfo* Data::Database(std::string_view name) {
  return const_cast<DatabaseInfo*>(std::as_const(*this).Database(name));
}

base::Result<const RetentionPolicyInfo*> Data::RetentionPolicy(std::string_view database,
                                                               std::string_view name) const {
  const DatabaseInfo* db = Database(database);
  if (db == nullptr) return base::Fail(kestrodb::ErrDatabaseNotFound(database));
  // Searched here and not through DatabaseInfo::RetentionPolicy, which would replace an empty name
  // with the default policy.
  for (const RetentionPolicyInfo& rp : db->RetentionPolicies) {
    if (rp.Name == name) return &rp;
  }
  // A null pointer inside a successful result lets callers tell a missing policy from a missing
  // database.
  return nullptr;
}

base::Result<RetentionPolicyInfo*> Data::RetentionPolicy(std::string_view database,
                                                         std::string_view name) {
  auto rp = std::as_const(*this).RetentionPolicy(database, name);
  if (!rp) return base::Fail(rp.error());
  return const_cast<RetentionPolicyInfo*>(*rp);
}

base::Result<std::vector<ShardGroupInfo>> Data::ShardGroups(std::string_view database,
                                                            std::string_view policy) const {
  auto rp = RetentionPolicy(database, policy);
  if (!rp) return base::Fail(rp.error());
  // RetentionPolicy reports a missing policy as success with null, so it must become an error here
  // before the pointer is used.
  if (*rp == nullptr) return base::Fail(kestrodb::ErrRetentionPolicyNotFound(policy));
  std::vector<ShardGroupInfo> out;
  for (const ShardGroupInfo& g : (*rp)->ShardGroups) {
    if (!g.Deleted()) out.push_back(g);
  }
  return out;
}

base::Result<std::vector<ShardGroupInfo>> Data::ShardGroupsByTimeRange(std::string_view database,
                                                                       std::string_view policy,
                                                                       Time tmin,
                                                                       Time tmax) const {
  auto rp = RetentionPolicy(database, policy);
  if (!rp) return base::Fail(rp.error());
  if (*rp == nullptr) return base::Fail(kestrodb::ErrRetentionPolicyNotFound(policy));
  std::vector<ShardGroupInfo> out;
  for (const ShardGroupInfo& g : (*rp)->ShardGroups) {
    if (!g.Deleted() && g.Overlaps(tmin, tmax)) out.push_back(g);
  }
  return out;
}

base::Result<ShardGroupInfo*> Data::ShardGroupByTimestamp(std::string_view database,
                                                          std::string_view policy,
                                                          Time timestamp) {
  auto rp = RetentionPolicy(database, policy);
  if (!rp) return base::Fail(rp.error());
  if (*rp == nullptr) return base::Fail(kestrodb::ErrRetentionPolicyNotFound(policy));
  // Success can still carry nullptr, when the policy exists but no group qualifies, so callers
  // check the error first and then the pointer.
  return (*rp)->ShardGroupByTimestamp(timestamp);
}

const UserInfo* Data::User(std::string_view name) const {
  for (const UserInfo& u : Users) {
    if (u.Name == name) return &u;
  }
  return nullptr;
}

UserInfo* Data::User(std::string_view name) {
  return const_cast<UserInfo*>(std::as_const(*this).User(name));
}

base::Result<PrivilegeTable*> Data::UserPrivileges(std::string_view name) {
  UserInfo* u = User(name);
  if (u == nullptr) return base::Fail(ErrUserNotFound);
  // The pointer leads into the optional held by the user record, so edits through it change what
  // Authorize decides, and resetting Privileges invalidates it.
  return u->Privileges ? &*u->Privileges : nullptr;
}

base::Result<kestroql::Privilege> Data::UserPrivilege(std::string_view name,
                                                      std::string_view database) const {
  const UserInfo* u = User(name);
  if (u == nullptr) return base::Fail(ErrUserNotFound);
  // Admin is not consulted: an administrator without a table gets PrivilegeNone here although
  // Authorize grants everything.
  if (u->Privileges) {
    auto it = u->Privileges->find(database);
    if (it != u->Privileges->end()) return it->second;
  }
  return kestroql::PrivilegeNone;
}

List<UserInfo> Data::CloneUsers() const {
  List<UserInfo> out = Users;
  // Copying an absent list gives an absent one, so the copy is marked, leaving Users itself
  // untouched.
  out.MarkPresent();
  return out;
}

}  // namespace kestrodb::services::meta
