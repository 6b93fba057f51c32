// Data: the cluster meta data, the whole state the meta nodes of one cluster
// keep in common. It holds the meta and data nodes, the roles and cluster
// users, the counter node IDs are drawn from, and, embedded as its base, the
// database meta data (cluster ID, index, databases with their policies,
// shard groups and shards).
//
// The embedded record's fields and operations are reached directly on a
// Data; where both define an operation of the same name (Clone, User,
// CreateUser, DropUser, CloneUsers, UserPrivileges, UserPrivilege,
// CreateShardGroup, MarshalBinary, UnmarshalBinary) this record's own one
// applies. `Users` names the cluster users; the database meta data's own
// user list is kept, travels inside the embedded bytes of a snapshot and is
// reached through Embedded().Users.
//
// Lists are kept ordered: nodes by ID, roles and users by byte-wise name;
// the name lookups are binary searches relying on that. Lookups return
// pointers to the stored elements (nullptr for none), valid until the list
// is next changed. Every failing mutation checks before it changes anything,
// except DeleteDataNode while it reassigns shards.
//
// Binary form: MarshalBinary/UnmarshalBinary encode and decode the
// "dinternal.ClusterData" snapshot message. Decoding never logs and never
// aborts; bad bytes are an error value and leave the record unchanged.
//
// Thread safety: no lock. A decoded snapshot is shared read-only; a working
// record is changed by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop_check.h"
#include "dravenite/meta/node_info.h"
#include "dravenite/meta/permission.h"
#include "dravenite/meta/role_info.h"
#include "dravenite/meta/scoped_permissions.h"
#include "dravenite/meta/user_info.h"
#include "kestrodb/kestroql/privilege.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/time.h"

namespace dinternal {
class ClusterData;
}  // namespace dinternal

namespace dravenite::meta {

// Where a shard lives: copies of its database, policy, group and shard.
struct ShardLocationInfo {
  kestrodb::services::meta::DatabaseInfo Database;
  kestrodb::services::meta::RetentionPolicyInfo RetentionPolicy;
  kestrodb::services::meta::ShardGroupInfo ShardGroup;
  kestrodb::services::meta::ShardInfo Shard;
};

struct Data : kestrodb::services::meta::Data {
  NodeInfos MetaNodes;           // ascending ID
  NodeInfos DataNodes;           // ascending ID
  RoleInfos Roles;               // ascending name
  std::vector<UserInfo> Users;   // ascending name, unique
  std::uint64_t MaxNodeID = 0;   // last node ID handed out; only grows

  using Embedded_t = kestrodb::services::meta::Data;
  Embedded_t& Embedded() { return *this; }
  const Embedded_t& Embedded() const { return *this; }

  // ---- Snapshot encoding ----

  // The record as an encoded ClusterData message.
  base::Result<std::string> MarshalBinary() const;
  // Decodes an encoded ClusterData message into this record, replacing every
  // list. A body that is no complete ClusterData fails with the decoder's
  // error; embedded bytes that are no database meta data fail with "unable
  // to unmarshal data". Either way the record is unchanged. Every list of
  // any length decodes in n log n at most, whatever the order or repetition
  // of its entries. With `stop`, decoding gives up once it says so (looked
  // at every few thousand entries and between the steps), failing with
  // base::kErrStopped and leaving the record unchanged.
  base::Error UnmarshalBinary(std::string_view bytes, base::StopCheck* stop = nullptr);
  // The message before encoding; fails with "unable to marshal data" when the
  // embedded record does not encode.
  base::Error marshal(dinternal::ClusterData* out) const;
  // Fills the record from a decoded message (whose Data bytes must decode).
  base::Error unmarshal(const dinternal::ClusterData& in, base::StopCheck* stop = nullptr);

  // ---- Copies ----

  Data Clone() const { return *this; }
  RoleInfos CloneRoles() const { return Roles; }
  std::vector<UserInfo> CloneUsers() const { return Users; }

  // ---- Nodes ----

  NodeInfo* MetaNode(std::uint64_t id);
  const NodeInfo* MetaNode(std::uint64_t id) const;
  // Adds a meta node; an existing meta node with the same HTTP address makes
  // this a no-op; a data node's TCP address fails with ErrDataNodeExists.
  base::Error CreateMetaNode(std::string_view http_addr, std::string_view tcp_addr);
  // With no meta node, CreateMetaNode; with one, overwrites its addresses;
  // with more, an error.
  base::Error SetMetaNode(std::string_view http_addr, std::string_view tcp_addr);
  base::Error DeleteMetaNode(std::uint64_t id);
  NodeInfo* DataNode(std::uint64_t id);
  const NodeInfo* DataNode(std::uint64_t id) const;
  // Adds a data node; an existing data node with the same TCP address makes
  // this a no-op; a meta node's TCP address fails with ErrMetaNodeExists.
  base::Error CreateDataNode(std::string_view tcp_addr);
  base::Error UpdateDataNode(std::uint64_t id, std::string_view tcp_addr);
  // Removes the data node and gives the shards it leaves without owner a
  // new one in the same group (a group left with no owned shard is marked
  // deleted). A failure while reassigning keeps the changes made so far.
  base::Error DeleteDataNode(std::uint64_t id);

  // ---- Roles ----

  // The position of the first role whose name is not less than `name`, and
  // the role there when its name equals `name`.
  std::pair<std::size_t, RoleInfo*> role(std::string_view name);
  std::pair<std::size_t, const RoleInfo*> role(std::string_view name) const;
  RoleInfo* Role(std::string_view name) { return role(name).second; }
  const RoleInfo* Role(std::string_view name) const { return role(name).second; }
  base::Error CreateRole(std::string_view name);
  void DropRole(std::string_view name);
  base::Error AddRoleUsers(std::string_view role_name, std::span<const std::string> users);
  base::Error RemoveRoleUsers(std::string_view role_name, std::span<const std::string> users);
  base::Error AddRolePermissions(std::string_view role_name, const ScopedPermissions& perms);
  base::Error RemoveRolePermissions(std::string_view role_name, const ScopedPermissions& perms);
  // Renames without checking the new name.
  base::Error ChangeRoleName(std::string_view old_name, std::string_view new_name);

  // ---- Users ----

  std::pair<std::size_t, UserInfo*> user(std::string_view name);
  std::pair<std::size_t, const UserInfo*> user(std::string_view name) const;
  UserInfo* User(std::string_view name) { return user(name).second; }
  const UserInfo* User(std::string_view name) const { return user(name).second; }
  // Checks name, then hash, then uniqueness; absent permissions are empty.
  base::Error CreateUser(std::string_view name, std::string_view hash,
                         std::optional<ScopedPermissions> perms);
  // Removes the user and its name from every role.
  void DropUser(std::string_view name);
  base::Error SetUserPassword(std::string_view name, std::string_view hash);
  base::Error AddUserPermissions(std::string_view name, const ScopedPermissions& perms);
  base::Error RemoveUserPermissions(std::string_view name, const ScopedPermissions& perms);

  // ---- Permission queries ----

  // The user's own permissions plus those of every role it belongs to.
  base::Result<ScopedPermissions> UserPermissions(std::string_view name) const;
  // Resource ("" for every database) to privilege, from ReadData and
  // WriteData of each resource's own set.
  base::Result<std::map<std::string, kestrodb::kestroql::Privilege>> UserPrivileges(
      std::string_view name) const;
  // The privilege on exactly that database (the "" set is not consulted);
  // none when neither ReadData nor WriteData is held there.
  base::Result<std::optional<kestrodb::kestroql::Privilege>> UserPrivilege(
      std::string_view name, std::string_view database) const;
  // True when the user exists and holds every permission of `perms`.
  bool Authorized(std::string_view name, const ScopedPermissions& perms) const;
  bool hasPermission(const UserInfo& user, std::string_view resource, Permission perm) const;

  // ---- Shard placement ----

  base::Error CreateShardGroup(std::string_view database, std::string_view policy,
                               kestrodb::services::meta::Time timestamp);
  void TruncateShardGroups(kestrodb::services::meta::Time t);
  base::Error AddPendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id);
  void RemovePendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id);
  base::Result<ShardLocationInfo> ShardLocation(std::uint64_t shard_id) const;
  base::Error UpdateShard(const kestrodb::services::meta::ShardInfo& shard);
  base::Error AddShardOwner(std::uint64_t shard_id, std::uint64_t node_id);
  base::Error RemoveShardOwner(std::uint64_t shard_id, std::uint64_t node_id);
  void PruneShard(std::uint64_t shard_id);

  friend bool operator==(const Data& a, const Data& b) {
    return a.Embedded() == b.Embedded() && a.MetaNodes == b.MetaNodes &&
           a.DataNodes == b.DataNodes && a.Roles == b.Roles && a.Users == b.Users &&
           a.MaxNodeID == b.MaxNodeID;
  }
};

}  // namespace dravenite::meta
