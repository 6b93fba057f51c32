// The database meta data: one root record, Data, with its databases, their
// retention policies and continuous queries, each policy's shard groups and
// subscriptions, each group's shards and owners, and the database users with
// their privileges.
//
// The records are plain values: copying one copies everything below it.
// Lookups return pointers to the stored records themselves (nullptr for
// none), so a change made through the result changes the Data; a pointer
// stays valid until the list that holds it is next changed. Every failing
// mutation returns before it changes anything.
//
// Binary form (the protobuf snapshot and the create-database payload):
//   Data::UnmarshalBinary              decodes the meta data of a snapshot
//   RetentionPolicyInfo::MarshalBinary encodes the policy of a new database
// (defined in codec.cpp; message-level conversions are in "codec.h").
// JSON form: "json.h".
//
// Thread safety: nothing here locks. A Data is read and changed by one thread
// at a time under its owner's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/stop_check.h"
#include "kestrodb/kestroql/privilege.h"
#include "kestrodb/services/meta/list.h"
#include "kestrodb/services/meta/time.h"

namespace kestrodb::services::meta {

// Name given to a retention policy created or selected with an empty name.
inline constexpr std::string_view kAutogenRetentionPolicyName = "autogen";

struct ShardOwner {
  std::uint64_t NodeID = 0;

  friend bool operator==(const ShardOwner&, const ShardOwner&) = default;
};

struct ShardInfo {
  std::uint64_t ID = 0;
  List<ShardOwner> Owners;

  // True when some owner's NodeID equals node_id.
  bool OwnedBy(std::uint64_t node_id) const;
  // Decodes one "meta.ShardInfo" message into this record; on error the
  // record is unchanged.
  base::Error UnmarshalBinary(std::string_view bytes);

  friend bool operator==(const ShardInfo&, const ShardInfo&) = default;
};

struct ShardGroupInfo {
  std::uint64_t ID = 0;
  Time StartTime;  // inclusive
  Time EndTime;    // exclusive
  Time DeletedAt;  // set: the group is deleted
  List<ShardInfo> Shards;
  Time TruncatedAt;  // set: no data at or after it belongs to the group

  // StartTime <= t < EndTime.
  bool Contains(Time t) const;
  // StartTime <= max and EndTime > min.
  bool Overlaps(Time min, Time max) const;
  bool Deleted() const { return !DeletedAt.IsZero(); }
  bool Truncated() const { return !TruncatedAt.IsZero(); }
  // A copy of the shard at position hash mod the number of shards; none for
  // a group without shards.
  std::optional<ShardInfo> ShardFor(std::uint64_t hash) const;

  friend bool operator==(const ShardGroupInfo&, const ShardGroupInfo&) = default;
};

// Orders shard groups by StartTime (strictly earlier sorts first).
bool ShardGroupLess(const ShardGroupInfo& a, const ShardGroupInfo& b);
// Sorts groups by StartTime; the sort is not stable, so groups with equal
// start times end in no fixed order.
void SortShardGroups(std::vector<ShardGroupInfo>& groups);

struct SubscriptionInfo {
  std::string Name;
  std::string Mode;  // stored unchanged, never validated
  List<std::string> Destinations;

  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

struct RetentionPolicyInfo {
  std::string Name;
  std::int64_t ReplicaN = 0;       // copies of each shard
  base::Duration Duration = 0;     // 0 keeps data for ever
  base::Duration ShardGroupDuration = 0;
  List<ShardGroupInfo> ShardGroups;  // ascending StartTime
  List<SubscriptionInfo> Subscriptions;

  // The first live group in list order that contains t and is not truncated
  // at or before t; nullptr when none qualifies.
  ShardGroupInfo* ShardGroupByTimestamp(Time t);
  const ShardGroupInfo* ShardGroupByTimestamp(Time t) const;
  // Live groups whose EndTime plus Duration lies strictly before t, in list
  // order; none when Duration is 0.
  std::vector<ShardGroupInfo*> ExpiredShardGroups(Time t);
  // Deleted groups, in list order.
  std::vector<ShardGroupInfo*> DeletedShardGroups();

  // Encodes this policy as one "meta.RetentionPolicyInfo" message: the
  // payload the cluster meta client puts into a create-database command.
  base::Result<std::string> MarshalBinary() const;
  // Decodes one "meta.RetentionPolicyInfo" message into this record; on
  // error the record is unchanged.
  base::Error UnmarshalBinary(std::string_view bytes);

  friend bool operator==(const RetentionPolicyInfo&, const RetentionPolicyInfo&) = default;
};

struct ContinuousQueryInfo {
  std::string Name;
  std::string Query;

  friend bool operator==(const ContinuousQueryInfo&, const ContinuousQueryInfo&) = default;
};

struct DatabaseInfo {
  std::string Name{};
  std::string DefaultRetentionPolicy{};  // empty: none
  List<RetentionPolicyInfo> RetentionPolicies{};
  List<ContinuousQueryInfo> ContinuousQueries{};

  // The policy of that name; an empty name stands for the default policy
  // (none when the default is empty too).
  RetentionPolicyInfo* RetentionPolicy(std::string_view name);
  const RetentionPolicyInfo* RetentionPolicy(std::string_view name) const;
  // Copies of the shards of every live group of every policy, in no
  // defined order.
  std::vector<ShardInfo> ShardInfos() const;

  friend bool operator==(const DatabaseInfo&, const DatabaseInfo&) = default;
};

using PrivilegeTable = std::map<std::string, kestroql::Privilege, std::less<>>;

struct UserInfo {
  std::string Name;
  std::string Hash;  // stored password hash; never log it
  bool Admin = false;
  std::optional<PrivilegeTable> Privileges;  // by database name; may be absent

  // Admins are always authorised; others need an entry for the database that
  // equals `privilege` or is ALL PRIVILEGES.
  bool Authorize(kestroql::Privilege privilege, std::string_view database) const;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// A node record as the node messages carry it; no field of Data.
struct NodeInfo {
  std::uint64_t ID = 0;
  std::string Host;
  std::string TCPHost;

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// Changes to a retention policy; absent fields are left alone.
struct RetentionPolicyUpdate {
  std::optional<std::string> Name;
  std::optional<base::Duration> Duration;
  std::optional<std::int64_t> ReplicaN;
  std::optional<base::Duration> ShardGroupDuration;

  void SetName(std::string v) { Name = std::move(v); }
  void SetDuration(base::Duration v) { Duration = v; }
  void SetReplicaN(std::int64_t v) { ReplicaN = v; }
  void SetShardGroupDuration(base::Duration v) { ShardGroupDuration = v; }
};

// Shard-group duration chosen for a policy that names none: 7 days for 0
// (keep for ever) and for 180 days or more, one day from 2 days up to 180
// days, one hour below 2 days.
base::Duration DerivedShardGroupDuration(base::Duration d);

struct Data {
  std::uint64_t Term = 0;   // carried, never interpreted
  std::uint64_t Index = 0;  // index of the last change
  std::uint64_t ClusterID = 0;
  List<DatabaseInfo> Databases;
  List<UserInfo> Users;
  std::uint64_t MaxShardGroupID = 0;
  std::uint64_t MaxShardID = 0;

  // ---- Lookups ----

  // The first database of that name; nullptr for none.
  DatabaseInfo* Database(std::string_view name);
  const DatabaseInfo* Database(std::string_view name) const;
  // The policy of that exact name (an empty name matches only an empty
  // name); nullptr without error when the database has none; the formatted
  // kestrodb::ErrDatabaseNotFound when there is no such database.
  base::Result<RetentionPolicyInfo*> RetentionPolicy(std::string_view database,
                                                     std::string_view name);
  base::Result<const RetentionPolicyInfo*> RetentionPolicy(std::string_view database,
                                                           std::string_view name) const;
  // Copies of the live shard groups of the policy, in stored order.
  base::Result<std::vector<ShardGroupInfo>> ShardGroups(std::string_view database,
                                                        std::string_view policy) const;
  // As ShardGroups, keeping only groups overlapping [tmin, tmax].
  base::Result<std::vector<ShardGroupInfo>> ShardGroupsByTimeRange(std::string_view database,
                                                                   std::string_view policy,
                                                                   Time tmin, Time tmax) const;
  // The policy's group for a timestamp; nullptr when none qualifies.
  base::Result<ShardGroupInfo*> ShardGroupByTimestamp(std::string_view database,
                                                      std::string_view policy, Time timestamp);
  // The first user of that name; nullptr for none.
  UserInfo* User(std::string_view name);
  const UserInfo* User(std::string_view name) const;
  // The user's privilege table itself (nullptr when the user has none).
  base::Result<PrivilegeTable*> UserPrivileges(std::string_view name);
  // The user's privilege on the database; NO PRIVILEGES without an entry.
  base::Result<kestroql::Privilege> UserPrivilege(std::string_view name,
                                                  std::string_view database) const;

  // ---- Copies ----

  Data Clone() const { return *this; }
  // A deep copy of the database list; absent when the list is absent.
  List<DatabaseInfo> CloneDatabases() const { return Databases; }
  // A copy of the user list, always present.
  List<UserInfo> CloneUsers() const;

  // ---- Mutations ----

  base::Error CreateDatabase(std::string_view name);
  // Removes the database and every user's privilege entry for it.
  base::Error DropDatabase(std::string_view name);
  // Fills policy->ShardGroupDuration when it is 0 (even when a later check
  // fails), then adds a policy with the record's values.
  base::Error CreateRetentionPolicy(std::string_view database, RetentionPolicyInfo* policy);
  // Removes the policy; clears the database's default when it named it.
  base::Error DropRetentionPolicy(std::string_view database, std::string_view name);
  base::Error UpdateRetentionPolicy(std::string_view database, std::string_view name,
                                    const RetentionPolicyUpdate& update);
  base::Error SetDefaultRetentionPolicy(std::string_view database, std::string_view name);
  base::Error CreateShardGroup(std::string_view database, std::string_view policy,
                               Time timestamp);
  base::Error DeleteShardGroup(std::string_view database, std::string_view policy,
                               std::uint64_t id);
  void DropShard(std::uint64_t id);
  base::Error CreateContinuousQuery(std::string_view database, std::string_view name,
                                    std::string_view query);
  base::Error DropContinuousQuery(std::string_view database, std::string_view name);
  base::Error CreateSubscription(std::string_view database, std::string_view policy,
                                 std::string_view name, std::string_view mode,
                                 std::vector<std::string> destinations);
  base::Error DropSubscription(std::string_view database, std::string_view policy,
                               std::string_view name);
  base::Error CreateUser(std::string_view name, std::string_view hash, bool admin);
  base::Error DropUser(std::string_view name);
  base::Error UpdateUser(std::string_view name, std::string_view hash);
  base::Error SetPrivilege(std::string_view name, std::string_view database,
                           kestroql::Privilege privilege);
  base::Error SetAdminPrivilege(std::string_view name, bool admin);

  // ---- Binary form ----

  // Encodes the meta data as one "meta.Data" message.
  base::Result<std::string> MarshalBinary() const;
  // Decodes one "meta.Data" message (the meta data of a cluster snapshot)
  // into this record. Malformed bytes or a message lacking a required field
  // return an error and leave the record unchanged; decoding never logs.
  // With `stop`, decoding gives up once it says so (looked at every few
  // thousand records, and before and after the protobuf library's own
  // parse, which other forms take), failing with base::kErrStopped.
  base::Error UnmarshalBinary(std::string_view bytes, base::StopCheck* stop = nullptr);

  friend bool operator==(const Data&, const Data&) = default;
};

// Chooses the least-loaded node of `owner_counts` (node ID to the number of
// shards it owns) as the new owner of `shard`, adds one to its count and
// returns its ID. An empty table is an error and is left unchanged.
base::Result<std::uint64_t> NewShardOwner(const ShardInfo& shard,
                                          std::map<std::uint64_t, std::int64_t>& owner_counts);

}  // namespace kestrodb::services::meta
