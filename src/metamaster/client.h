// The client bundle of one managed cluster and the interfaces it bundles.
//
// `Client` holds four members: the cluster meta client (`MetaClient`), the
// meta nodes' user and role client (`AuthClient`), the signed query proxy
// (`QueryClient`) and the control client (`ControlClient`). Each operation
// of the bundle forwards to the member that owns it; an operation whose
// member is missing fails with ErrNoMember. Through ShowCluster/ShowShards
// the bundle serves as models::ShardInterrogator, through the shard copy
// and removal operations as models::ShardManager.
//
// `NewClient` is the factory the cluster registry builds bundles with; tests
// may replace it before any registry starts.
//
// Thread safety: a bundle is shared by all request threads; its members are
// safe for concurrent use, and the member pointers are set before the bundle
// is shared and never changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "metamaster/call_gate.h"
#include "metamaster/auth_records.h"
#include "metamaster/node_url.h"
#include "metamaster/query_client.h"
#include "metamaster/users_reader.h"
#include "models/shard_interrogator.h"
#include "models/shard_manager.h"

namespace kestrodb::services::meta {
struct DatabaseInfo;
struct RetentionPolicyInfo;
}  // namespace kestrodb::services::meta

namespace models {
struct RebalancePlan;
}  // namespace models

namespace metamaster {

// "cluster client member not configured": the bundle lacks the member an
// operation needs.
extern const base::Error ErrNoMember;
// "At least 1 Meta Node must be configured".
extern const base::Error ErrNoMetaNodes;
// The cached meta data does not list the cluster user asked for (yet).
extern const base::Error ErrUserNotCached;
// EnsureGlobalAdmin's refusals of a cluster user that exists already: 409
// when it lacks some permission a new one gets, or when the password given
// is not its own; 503 when the console's copy of the cluster's meta data
// does not list it yet, so its password cannot be checked.
extern const base::Error ErrClusterUserLacksPermissions;
extern const base::Error ErrClusterUserOtherPassword;
extern const base::Error ErrClusterUserNotCachedYet;

// The cluster meta client as the console uses it.
class MetaClient {
 public:
  virtual ~MetaClient() = default;
  virtual base::Error Close() = 0;
  // The cluster ID of the cached snapshot.
  virtual std::uint64_t ClusterID() const = 0;
  virtual base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view name, const kestrodb::services::meta::RetentionPolicyInfo& policy) = 0;
  virtual std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const = 0;
  // 0 for the console, which never joins a cluster as a node.
  virtual std::uint64_t NodeID() const = 0;
  // Returns once the cluster's first snapshot has been read.
  virtual base::Error Open() = 0;
  // As Open, giving up after `limit` (0: no limit); the client then stays
  // closed and keeps nothing running.
  virtual base::Error OpenWithin(base::Duration limit) {
    (void)limit;
    return Open();
  }
  // The HTTP addresses ("host:port") of the meta nodes the cached snapshot
  // lists.
  virtual std::vector<std::string> MetaNodeHosts() const { return {}; }
  // The IDs of the meta and data nodes the cached snapshot lists.
  virtual std::vector<std::uint64_t> NodeIDs() const { return {}; }
  // Tells the client, asked before each of its snapshot polls, whether the
  // cluster is one that no console user has claimed (see
  // dravenite::meta::Client::SetUnclaimed); a client without polls ignores
  // it.
  virtual void SetUnclaimed(std::function<bool()> unclaimed) { (void)unclaimed; }
  // Whether the cluster counts as unclaimed now, as told by SetUnclaimed
  // (false for a client that was told nothing).
  virtual bool Unclaimed() const { return false; }
  // The cluster has just lost its claim: what the client keeps moves into
  // the share of unclaimed clusters, or is dropped when it does not fit
  // (see dravenite::meta::Client::KeepOnUnclaimedShare); false when dropped.
  virtual bool KeepOnUnclaimedShare() { return true; }
  // The cluster may just have been claimed: a client that polls it on the
  // threads shared by unclaimed clusters takes its next turn now (see
  // dravenite::meta::Client::WakePoll).
  virtual void WakePoll() {}
  // The cached meta data CachedUsers reads, as one object that is replaced
  // whole when newer meta data arrives (none when the client keeps none):
  // compared by identity, it tells whether CachedUsers may have changed.
  virtual std::shared_ptr<const void> CachedMetaData() const { return nullptr; }
  // The cluster users the cached snapshot lists, with their own
  // permissions; none when the client keeps no meta data to tell.
  virtual std::optional<std::vector<MetaUser>> CachedUsers() const { return std::nullopt; }
  // Whether CachedUsers lists a cluster user of exactly this name; no
  // network call. A client that cannot tell says no, so that nothing meant
  // for one user reaches a cluster that does not know him.
  bool ListsUser(std::string_view name) const;
  // Whether `password` is the password of cluster user `user` as the cached
  // snapshot holds it: ErrUserNotCached when the snapshot does not list the
  // user; ErrNoMember when the client cannot tell.
  virtual base::Result<bool> CheckPassword(std::string_view user, std::string_view password) {
    (void)user;
    (void)password;
    return base::Fail(ErrNoMember);
  }
};

// The meta nodes' user and role API.
class AuthClient {
 public:
  virtual ~AuthClient() = default;
  virtual base::Error AddGlobalAdmin(std::string_view user, std::string_view password) = 0;
  virtual base::Error AddUserWithHash(std::string_view user, std::string_view hash) = 0;
  virtual base::Error AddUserWithPassword(std::string_view user, std::string_view password) = 0;
  virtual base::Error AssignPermissionToRole(std::string_view role, std::string_view database,
                                             dravenite::meta::Permission perm) = 0;
  virtual base::Error AssignPermissionToUser(std::string_view user, std::string_view database,
                                             dravenite::meta::Permission perm) = 0;
  virtual base::Error AssignRole(std::string_view user, std::string_view role) = 0;
  virtual base::Result<bool> Authorized(std::string_view user, std::string_view resource,
                                        dravenite::meta::Permission perm) = 0;
  virtual base::Error ChangePassword(std::string_view user, std::string_view hash) = 0;
  virtual base::Error CreateRole(std::string_view role) = 0;
  virtual base::Error DropRole(std::string_view role) = 0;
  virtual NodeURL Leader() const = 0;
  virtual base::Error RemoveUserFromRole(std::string_view user, std::string_view role) = 0;
  virtual base::Result<metamaster::Roles> Roles() = 0;
  virtual base::Result<MetaUser> User(std::string_view name) = 0;
  virtual base::Result<UserRoleAssignment> UserRoleAssignments() = 0;
  virtual base::Result<std::vector<MetaUser>> Users() = 0;
};

// The meta nodes' control API as the console uses it.
class ControlClient {
 public:
  virtual ~ControlClient() = default;
  virtual base::Error CopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) = 0;
  virtual base::Result<std::vector<dravenite::meta::control::CopyShardStatus>> CopyShardStatus() = 0;
  virtual base::Error KillCopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) = 0;
  virtual base::Error RemoveShard(const std::string& source, std::uint64_t shard_id) = 0;
  virtual base::Result<dravenite::meta::control::Cluster> ShowCluster() = 0;
  virtual base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() = 0;
};

// The bundle of one cluster.
class Client : public models::ShardInterrogator, public models::ShardManager {
 public:
  Client() = default;
  Client(std::shared_ptr<MetaClient> meta, std::shared_ptr<AuthClient> auth, std::shared_ptr<QueryClient> query,
         std::shared_ptr<ControlClient> control)
      : meta(std::move(meta)), auth(std::move(auth)), query(std::move(query)), control(std::move(control)) {}
  ~Client() override = default;

  // Closes the meta client (no error when there is none).
  virtual base::Error Close();

  // The bundle's operations that go to the network read their replies, and
  // what those decode to, in the share of the reply budget where the
  // cluster's other bytes are: for a cluster nobody has claimed
  // (MetaClient::Unclaimed), inside an http::client::UnregisteredScope.
  //
  // A place among the calls to this cluster (see CallGate), for a caller
  // that reaches the cluster's nodes itself; ErrCallQueueTimeout when
  // `deadline` passes first (the caller then answers as for its own
  // time-out). The bundle's own operations that go to the network take
  // theirs within their time limit (call_limits; the request time-out for a
  // meta client statement), and run in what is left of it.
  base::Result<CallGate::Pass> Enter(std::optional<CallGate::TimePoint> deadline = std::nullopt) const;
  // Now plus `limit`; none when `limit` is zero or less (no limit).
  static std::optional<CallGate::TimePoint> DeadlineAfter(base::Duration limit);

  // Meta client.
  base::Result<std::uint64_t> ClusterID() const;
  base::Result<std::uint64_t> NodeID() const;
  base::Error Open();
  base::Result<std::vector<kestrodb::services::meta::DatabaseInfo>> Databases() const;
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view name, const kestrodb::services::meta::RetentionPolicyInfo& policy);

  // User and role client.
  base::Error AddGlobalAdmin(std::string_view user, std::string_view password);
  // AddGlobalAdmin, unless the meta nodes list a user of that name already.
  // Such a user is kept as it is, and no error, when `password` is its
  // password (checked against the cached meta data, since the user API
  // tells no password) and it holds every permission AddGlobalAdmin gives
  // on every resource; otherwise ErrClusterUserNotCachedYet or
  // ErrClusterUserOtherPassword, and only with the right password
  // ErrClusterUserLacksPermissions; nothing changes. A failure to ask the
  // meta nodes is returned as it is.
  base::Error EnsureGlobalAdmin(std::string_view user, std::string_view password);
  base::Error AddUserWithHash(std::string_view user, std::string_view hash);
  base::Error AddUserWithPassword(std::string_view user, std::string_view password);
  base::Error AssignPermissionToRole(std::string_view role, std::string_view database,
                                     dravenite::meta::Permission perm);
  base::Error AssignPermissionToUser(std::string_view user, std::string_view database,
                                     dravenite::meta::Permission perm);
  base::Error AssignRole(std::string_view user, std::string_view role);
  base::Result<bool> Authorized(std::string_view user, std::string_view resource, dravenite::meta::Permission perm);
  base::Error ChangePassword(std::string_view user, std::string_view hash);
  base::Error CreateRole(std::string_view role);
  base::Error DropRole(std::string_view role);
  base::Result<NodeURL> Leader() const;
  base::Error RemoveUserFromRole(std::string_view user, std::string_view role);
  base::Result<metamaster::Roles> Roles();
  base::Result<MetaUser> User(std::string_view name);
  base::Result<UserRoleAssignment> UserRoleAssignments();
  base::Result<std::vector<MetaUser>> Users();

  // Query proxy.
  base::Result<kestrodb::client::v2::Response> Query(const ProxyQuery& q) const;

  // The current placement by shard size, read from the "_internal"
  // database of the data node at `node_url` on behalf of `user`: one copy
  // (ID, size) per series of the reply's first result, under its "nodeID"
  // tag. `tx` and `cluster_id` sign the query as the console's other
  // queries are signed; without them the query proxy refuses it. A failed
  // query, or a reply that carries an error, is the error; a series without
  // values or whose size is not a number is left out.
  base::Result<models::RebalancePlan> NewRebalancePlan(const models::User& user, const std::string& node_url,
                                                       models::Tx* tx = nullptr,
                                                       const std::string& cluster_id = {}) const;

  // Control client (models::ShardInterrogator, models::ShardManager).
  base::Result<dravenite::meta::control::Cluster> ShowCluster() override;
  base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() override;
  base::Error CopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) override;
  base::Result<std::vector<dravenite::meta::control::CopyShardStatus>> CopyShardStatus() override;
  base::Error KillCopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) override;
  base::Error RemoveShard(const std::string& source, std::uint64_t shard_id) override;

  std::shared_ptr<MetaClient> meta;
  std::shared_ptr<AuthClient> auth;
  std::shared_ptr<QueryClient> query;
  std::shared_ptr<ControlClient> control;
  // Bounds the calls to the cluster; sized from CurrentLimits() when the
  // bundle is made.
  std::shared_ptr<CallGate> gate = NewCallGate();
  // How long a call of each member may take, counted from when it asks for
  // its place: those of the member clients (the user and role API's 5 s,
  // the query proxy's 5 s, one control operation's 10 s). Tests shorten
  // them.
  struct CallLimits {
    CallLimits();
    base::Duration auth, query, control;
  };
  CallLimits call_limits;
  // The cluster list's reads of the cluster users (ListUsers).
  std::shared_ptr<UsersReader> users_reader = std::make_shared<UsersReader>();

 private:
  static std::shared_ptr<CallGate> NewCallGate();
};

// Builds the bundle of the cluster whose meta nodes are at `addresses`
// (host and port) speaking TLS when `tls` is set. The meta client is not
// opened.
using ClientFactory =
    std::function<base::Result<std::shared_ptr<Client>>(const std::vector<std::string>& addresses, bool tls)>;

// Meta-node addresses as the meta and control clients take them: host and
// port. An address may carry its scheme ("https://m1:8091"); the scheme of
// the first such address then decides TLS instead of `tls`, so a configured
// URL is used as written. A malformed URL is an error.
struct MetaHosts {
  std::vector<std::string> hosts;
  bool tls = false;
  bool scheme_given = false;  // an address carried its scheme
};
base::Result<MetaHosts> SplitMetaAddresses(const std::vector<std::string>& addresses, bool tls);

// The default factory: cluster meta client over every address, user and
// role client over every address, a query proxy with a 5 s time-out, and a
// control client on the first address, plain HTTP unless an address's
// scheme is https.
// Empty `addresses` fail with ErrNoMetaNodes.
base::Result<std::shared_ptr<Client>> NewDefaultClient(const std::vector<std::string>& addresses, bool tls);

// The factory the registry uses; NewDefaultClient unless replaced.
extern ClientFactory NewClient;

}  // namespace metamaster
