// Client: the console's connection to the meta nodes of one cluster.
//
// It reads the cluster meta data from the meta nodes as whole snapshots,
// keeps the latest one cached through a background long poll (one polling
// thread per open client) and serves every read from that cache without a
// network call. Beside the cache it keeps the list of meta-node addresses it
// talks to, replaced by the addresses each snapshot lists for the meta
// nodes, and a cache of recently verified logins. Changes travel as commands
// posted to a meta node's "/execute" (returning once the cache shows them)
// or as JSON requests to "/user".
//
// Requests go round robin over the address list from its first entry; after
// an ordinary failure the client pauses (ClientOptions::retry_pause, 1 s by
// default) before the next attempt; a 307 reply to a command is followed at
// once; commands and "/user" requests are tried at most 11 times, snapshot
// fetching until it succeeds or the client is closed. Reply bodies are
// capped (ClientOptions), so a misbehaving node cannot exhaust memory.
//
// What the client reads and keeps counts in the process-wide reply budget
// (http::client::ReplyReservation): each snapshot reply while it is read,
// its decoding while it runs, and the decoded snapshot for as long as anyone
// holds it, both reckoned from the entries the snapshot holds before it is
// decoded (ChargeSnapshot). A cluster that no console user has claimed
// (SetUnclaimed) draws all of it on the share for clusters not registered
// yet, together with the other such clusters; a snapshot that finds no room
// fails the attempt and the cached snapshot stays. Whatever a cluster sends,
// it cannot raise what it may hold.
//
// Thread safety: every public member may be called from any thread at once.
// Open and Close on one client should not race each other, except that Close
// may be called while Open waits for its first snapshot (Open then fails).
// The cached snapshot is shared read-only: what Snapshot() and Databases()
// return stays valid and unchanged after newer snapshots arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/turn_pool.h"
#include "dravenite/meta/data.h"
#include "dravenite/meta/signal.h"
#include "dravenite/meta/snapshot_charge.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/lease.h"

namespace kestrodb::kestroql {
class Sources;
}

namespace dinternal {
class Command;
}  // namespace dinternal

namespace dravenite::meta {

// Turns a clear password into the hash stored for a user.
using HashPasswordFn = std::function<base::Result<std::string>(std::string_view password)>;

// A lease granted by the meta nodes ("/lease").
using Lease = kestrodb::services::meta::Lease;

struct ClientOptions {
  // Pause after a failed attempt of a snapshot fetch, command or "/user"
  // request.
  base::Duration retry_pause = base::kSecond;
  // AcquireLease's pause after its n-th try (n = 1..9): 10^n ms by default.
  // Close cuts a pause short.
  std::function<base::Duration(int n)> lease_pause;
  // Largest snapshot body accepted; a larger one fails the attempt.
  std::size_t max_snapshot_bytes = std::size_t{512} << 20;
  // When not 0, a snapshot poll of an open client reads at most twice the
  // largest snapshot read since the client was opened plus this many bytes
  // (never more than max_snapshot_bytes); a larger reply fails the attempt
  // and the cached snapshot stays. A cluster's meta data grows a command at
  // a time, so a node that sends far more than its cluster ever did is cut
  // short before the client holds max_snapshot_bytes for it. The first
  // snapshot of an opening may take max_snapshot_bytes.
  std::size_t snapshot_headroom_bytes = 0;
  // Largest reply body of a command, "/user", "/ping" or "/lease" request.
  std::size_t max_reply_bytes = std::size_t{16} << 20;
  // How long CreateUser waits for a new user to reach the cache.
  base::Duration user_wait = 3 * base::kSecond;
  // Longest run of one command (its wait until the cache shows the change
  // included), "/user" request, "/join" or lease request, counted from its
  // start (0: no limit of its own). A deadline that the calling thread runs
  // under (http::client::CallDeadline) and that comes sooner holds. A
  // command whose change has not reached the cache by then fails with an
  // error that unwraps to ErrCommandTimeout() and http::client::kErrTimeout.
  base::Duration command_timeout = 60 * base::kSecond;
  // Longest wait for one snapshot request, the long poll included (0: no
  // limit). A node that accepts the poll and never answers it is given up
  // after this long for the next address of the list.
  base::Duration poll_timeout = 0;
  // Pacing of the polls. A poll that brought nothing new (no higher index)
  // and came back within poll_pause, or failed as fast, is followed by a
  // pause counted from its start: poll_pause, doubled for each such poll in
  // a row, at most poll_max_pause. A poll with a higher index, or one its
  // node held for poll_pause or longer, is followed by the next as soon as
  // poll_min_interval allows. WakePoll cuts a pause short, yet never to
  // less than poll_pause after the last poll began; polls on the shared
  // pool keep that spacing too.
  base::Duration poll_pause = base::kSecond;
  base::Duration poll_max_pause = 60 * base::kSecond;
  // The least time between the starts of two polls of one client, whatever
  // each brought and wherever it ran (the polling thread or the shared
  // pool): a node that answers every poll at once with a higher index is
  // polled once per poll_min_interval. WakePoll never cuts it short. A value
  // above poll_pause counts as poll_pause, so a change still shows within
  // poll_pause of the last poll; 0 leaves the polls unspaced.
  base::Duration poll_min_interval = 250 * base::kMillisecond;
  // When set, an open client whose cluster counts as unclaimed
  // (SetUnclaimed) keeps no polling thread of its own: it takes turns on
  // this pool, polling every shared_poll_interval with a poll that its node
  // may hold at most shared_poll_wait (whole seconds) before it sends
  // anything, over a connection closed afterwards.
  // After failed polls the pauses double, up to shared_poll_max_interval. A
  // cluster that is claimed goes back to a long poll on a thread of its own
  // at its next turn (WakePoll brings that turn forward); one that loses its
  // claim joins the pool before its next poll.
  base::TurnPool* shared_polls = nullptr;
  base::Duration shared_poll_interval = 30 * base::kSecond;
  base::Duration shared_poll_wait = base::kSecond;
  base::Duration shared_poll_max_interval = 30 * base::kMinute;
};

// One cached login (see Authenticate): the stored hash at caching time, a
// random salt and SHA-256(salt + password).
struct authUser {
  std::string bhash;
  std::string salt;
  std::string hash;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Closes the client and waits for its polling thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Takes the first snapshot (blocking until one arrives) and starts the
  // polling thread. No error and nothing done on an open client;
  // ErrServiceUnavailable without addresses; "failed to retrieve snapshot"
  // when the client is closed (or its list emptied) while waiting.
  base::Error Open();
  // As Open, giving up when no snapshot has arrived within `limit` (0: no
  // limit): the client then stays closed, with no polling thread, no request
  // and no decoding left behind, and the error is ErrOpenTimeout, or the
  // error of a snapshot reply that went beyond a bound on reply bytes (it
  // unwraps to http::client::kErrReplyBound and names the node and the
  // bound), or, once every address has answered with a snapshot that does
  // not decode, that error (it unwraps to ErrUnreadableSnapshot and says
  // why), without waiting for the limit.
  base::Error OpenWithin(base::Duration limit);
  // Stops the client: wakes every waiter, abandons an outstanding poll and
  // joins the polling thread. Always no error; nothing on a closed client.
  base::Error Close();
  // Empties the cache and, with a state folder, records an empty address
  // list there.
  base::Error Leave();

  std::uint64_t NodeID() const { return nodeID_.load(); }
  std::uint64_t ClusterID() const;
  // Replaces the address list, then saves the state file (its error is
  // returned; the list stays replaced).
  base::Error SetMetaServers(std::vector<std::string> servers);
  std::vector<std::string> MetaServers() const;
  std::string Path() const;
  // Sets the state folder and loads its "client.json" (a missing file is no
  // error and keeps the list).
  base::Error SetPath(std::string path);
  bool TLS() const;
  void SetTLS(bool tls);
  // A deep copy of the cached snapshot.
  meta::Data Data() const;
  // The cached snapshot itself, shared read-only.
  std::shared_ptr<const meta::Data> Snapshot() const;
  base::Result<std::string> MarshalBinary() const;
  // The current "changed" signal: set when the cached index grows and at
  // Close. Take a fresh one after each wake-up.
  std::shared_ptr<Signal> WaitForDataChanged() const;
  std::shared_ptr<base::Logger> Logger() const;
  void SetLogger(std::shared_ptr<base::Logger> logger);
  // Tells whether the cluster is, at the moment asked, one that no console
  // user has claimed: its snapshot polls and cached snapshots then draw on
  // the share of the reply budget for clusters not registered yet. Until
  // set, polls draw on the whole budget; a snapshot read on a thread inside
  // an http::client::UnregisteredScope (a registration's) draws on the share
  // whatever this says. Called on the polling thread before each poll.
  void SetUnclaimed(std::function<bool()> unclaimed);
  // Whether the cluster counts as unclaimed now (false until SetUnclaimed).
  bool Unclaimed() const;
  // For a cluster that has just lost its claim: its cached snapshot counts
  // in the share of the reply budget for unclaimed clusters from now on, or,
  // when the share has no room for it, is dropped, keeping only the cluster
  // ID, index, term and meta nodes, so that the polls go on from where they
  // were; false then (the caller logs it). A
  // snapshot that a poll reads meanwhile is held to the claim as it stands
  // when it is cached.
  bool KeepOnUnclaimedShare();
  // Asks for the next poll now: brings the turn of a client that polls on
  // the shared pool forward (its cluster may have been claimed, or a change
  // the console made is awaited), and cuts short the pause of a polling
  // thread that waits after polls that brought nothing new (within the
  // spacing of ClientOptions::poll_pause).
  void WakePoll();
  // Whether the client follows its cluster on the shared pool now, rather
  // than on a polling thread of its own.
  bool PollsShared() const;

  // ---- Meta-node endpoints ----

  // GET "/ping" (with "?all=true" when check_all) on the first address,
  // once. A non-200 reply fails with its body text.
  base::Error Ping(bool check_all);
  // Up to 10 tries of acquireLease, pausing after ErrServiceUnavailable or
  // ErrService.
  base::Result<Lease> AcquireLease(std::string_view name);
  // One "/lease" request. A 409 returns the holder's lease in `*holder` (when
  // given) together with "another node owns the lease".
  base::Result<Lease> acquireLease(std::string_view name, Lease* holder = nullptr);
  // Replaces the whole cluster meta data (SetDataCommand).
  base::Error SetData(const meta::Data& data);

  // ---- Databases ----

  // The cached snapshot's database list itself (empty, never null).
  std::shared_ptr<const kestrodb::services::meta::List<kestrodb::services::meta::DatabaseInfo>>
  Databases() const;
  // A copy of the first database of that name; none when absent.
  std::optional<kestrodb::services::meta::DatabaseInfo> Database(std::string_view name) const;
  // Creates the database (CreateDatabaseCommand with Name only) unless it
  // exists; returns the record read from the refreshed cache.
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabase(
      std::string_view name);
  // Creates the database with the given policy, or checks that an existing
  // one has a matching policy (see client_database.cpp).
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>>
  CreateDatabaseWithRetentionPolicy(std::string_view name,
                                    const kestrodb::services::meta::RetentionPolicyInfo& spec);
  base::Error DropDatabase(std::string_view name);

  // ---- Retention policies, shard groups, continuous queries, subscriptions ----
  // Records returned as shared pointers belong to the snapshot they were
  // read from and stay valid while held.

  // The database's policy of that name (an empty name: its default); null
  // without error when absent; "database not found: <name>" for a missing
  // database.
  base::Result<std::shared_ptr<const kestrodb::services::meta::RetentionPolicyInfo>>
  RetentionPolicy(std::string_view database, std::string_view name) const;
  // An existing policy of spec.Name is returned unchanged; otherwise the
  // duration rule, then CreateRetentionPolicyCommand.
  base::Result<std::shared_ptr<const kestrodb::services::meta::RetentionPolicyInfo>>
  CreateRetentionPolicy(std::string_view database,
                        const kestrodb::services::meta::RetentionPolicyInfo& spec);
  base::Error DropRetentionPolicy(std::string_view database, std::string_view name);
  base::Error SetDefaultRetentionPolicy(std::string_view database, std::string_view name);
  // Sends the present members except ShardGroupDuration; no local check.
  base::Error UpdateRetentionPolicy(std::string_view database, std::string_view name,
                                    const kestrodb::services::meta::RetentionPolicyUpdate& update);
  // Every shard ID of the snapshot (deleted groups included), ascending.
  std::vector<std::uint64_t> ShardIDs() const;
  // Copies of the live groups of the exact policy with StartTime <= max and
  // EndTime > min.
  base::Result<std::vector<kestrodb::services::meta::ShardGroupInfo>> ShardGroupsByTimeRange(
      std::string_view database, std::string_view policy, kestrodb::services::meta::Time min,
      kestrodb::services::meta::Time max) const;
  // One copy of each shard of the live groups that overlap [tmin, tmax] in
  // the policy of each source (every source must be a measurement: else
  // "invalid source type: <source>"); a shard reached through several
  // sources is taken once. The errors of ShardGroupsByTimeRange; the
  // snapshot is read once for all sources.
  base::Result<std::vector<kestrodb::services::meta::ShardInfo>> ShardsByTimeRange(
      const kestrodb::kestroql::Sources& sources, kestrodb::services::meta::Time tmin,
      kestrodb::services::meta::Time tmax) const;
  base::Error DropShard(std::uint64_t id);
  // The live group covering the timestamp, created by a command when none
  // does.
  base::Result<std::shared_ptr<const kestrodb::services::meta::ShardGroupInfo>> CreateShardGroup(
      std::string_view database, std::string_view policy, kestrodb::services::meta::Time timestamp);
  base::Error DeleteShardGroup(std::string_view database, std::string_view policy, std::uint64_t id);
  // For each policy whose last group is live and ends strictly between from
  // and to, creates the group that follows it; failures are only logged.
  base::Error PrecreateShardGroups(kestrodb::services::meta::Time from,
                                   kestrodb::services::meta::Time to);
  base::Error CreateContinuousQuery(std::string_view database, std::string_view name,
                                    std::string_view query);
  base::Error DropContinuousQuery(std::string_view database, std::string_view name);
  base::Error CreateSubscription(std::string_view database, std::string_view policy,
                                 std::string_view name, std::string_view mode,
                                 const std::vector<std::string>& destinations);
  base::Error DropSubscription(std::string_view database, std::string_view policy,
                               std::string_view name);

  // ---- Nodes and shard owners ----

  // The snapshot's own lists, shared read-only.
  std::shared_ptr<const NodeInfos> DataNodes() const;
  std::shared_ptr<const NodeInfos> MetaNodes() const;
  // Copies; ErrNodeNotFound when no data node matches.
  base::Result<NodeInfo> DataNode(std::uint64_t id) const;
  base::Result<NodeInfo> DataNodeByHTTPHost(std::string_view host) const;
  base::Result<NodeInfo> DataNodeByTCPHost(std::string_view host) const;
  // A copy of the meta node with that HTTP address; none without error.
  std::optional<NodeInfo> MetaNodeByAddr(std::string_view host) const;
  // Registering commands; on success the node's ID becomes NodeID().
  base::Result<NodeInfo> CreateDataNode(std::string_view tcp_addr);
  base::Result<NodeInfo> UpdateDataNode(std::uint64_t id, std::string_view tcp_addr);
  base::Result<NodeInfo> CreateMetaNode(std::string_view http_addr, std::string_view tcp_addr);
  base::Error DeleteDataNode(std::uint64_t id);
  base::Error DeleteMetaNode(std::uint64_t id);
  // Posts the node to "/join" until a meta node admits it (200), pausing
  // after each pass over the list; ErrServiceUnavailable when the list is
  // empty or the client is closed.
  base::Result<kestrodb::services::meta::NodeInfo> JoinMetaServer(std::string_view http_addr,
                                                                  std::string_view tcp_addr);
  std::vector<std::uint64_t> ShardPendingOwners(std::uint64_t shard_id) const;
  base::Error AddShardOwner(std::uint64_t node_id, std::uint64_t shard_id);
  base::Error RemoveShardOwner(std::uint64_t node_id, std::uint64_t shard_id);
  base::Error RemovePendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id);
  base::Error CommitPendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id);
  // Where the shard lives (live groups only); empty names and no group when
  // nowhere.
  struct ShardOwnerInfo {
    std::string database;
    std::string policy;
    std::optional<kestrodb::services::meta::ShardGroupInfo> group;
  };
  ShardOwnerInfo ShardOwner(std::uint64_t shard_id) const;

  // ---- Users ----
  // Reads come from the cached snapshot; changes go to the meta nodes'
  // "/user" endpoint. The user lookups fail with the database meta data's
  // own "user not found" value (kestrodb::services::meta::ErrUserNotFound).

  // One database user record per cluster user, in snapshot order (an empty
  // record where the conversion fails).
  std::vector<kestrodb::services::meta::UserInfo> Users() const;
  base::Result<kestrodb::services::meta::UserInfo> User(std::string_view name) const;
  base::Result<UserInfo> DraveniteUser(std::string_view name) const;
  bool AdminUserExists() const;
  std::size_t UserCount() const;
  base::Result<std::map<std::string, kestrodb::kestroql::Privilege>> UserPrivileges(
      std::string_view name) const;
  base::Result<std::optional<kestrodb::kestroql::Privilege>> UserPrivilege(
      std::string_view name, std::string_view database) const;
  bool Authorized(std::string_view name, const ScopedPermissions& perms) const;
  // Returns an existing user with that password (and, with admin, the
  // administrator permissions) without a request; else sends "create" and
  // waits up to user_wait for the user to reach the cache.
  base::Result<kestrodb::services::meta::UserInfo> CreateUser(std::string_view name,
                                                              std::string_view password,
                                                              bool admin);
  base::Error UpdateUser(std::string_view name, std::string_view password);
  base::Error DropUser(std::string_view name);
  base::Error SetPrivilege(std::string_view name, std::string_view database,
                           kestrodb::kestroql::Privilege privilege);
  base::Error SetAdminPrivilege(std::string_view name, bool admin);
  // Checks the password, through the login cache when it holds the user;
  // "authentication failed" (kestrodb::services::meta::ErrAuthenticate) on
  // a wrong password or a malformed stored hash.
  base::Result<kestrodb::services::meta::UserInfo> Authenticate(std::string_view name,
                                                                std::string_view password);
  void SetHashPassword(HashPasswordFn fn);

  // ---- Used by the operations built on commands (package internal) ----

  bool closed() const;
  std::shared_ptr<const meta::Data> data() const { return Snapshot(); }
  void setData(std::shared_ptr<const meta::Data> data);
  std::uint64_t index() const;
  std::string url(std::string_view server) const;
  // Posts the command to "/execute" with round robin, redirects and retries,
  // then waits until the cache has reached the reply's index.
  base::Error retryUntilExec(const dinternal::Command& cmd);
  // One attempt of a command; returns the reply's index.
  base::Result<std::uint64_t> exec(const std::string& url, const dinternal::Command& cmd);
  // Returns once the cached index is at least i; ErrServiceUnavailable when
  // the client is closed first; when the call's deadline (callDeadline)
  // passes first, an error that unwraps to ErrCommandTimeout(). Asks for
  // the poll that brings the change now, and again after each retry_pause.
  base::Error waitForIndex(std::uint64_t i);
  // When the call made now on this thread must have ended: now plus
  // command_timeout, or the thread's call deadline when sooner; none
  // without either.
  std::optional<std::chrono::steady_clock::time_point> callDeadline() const;
  // The "/user"-style request loop: endpoint without leading slash.
  base::Result<std::string> tryHTTP(std::string_view method, std::string_view endpoint,
                                    std::string body);
  base::Result<std::string> doHTTP(std::string_view method, const std::string& url,
                                   const std::string& body);
  // One snapshot request to `server`; the snapshot decoded. The request
  // gives up after `timeout` (0: no limit) and reads at most
  // snapshotBound() bytes; the decoding gives up (base::kErrStopped) when
  // the client closes or the `deadline` (when given) passes. A body that
  // does not decode fails with an error that unwraps to
  // ErrUnreadableSnapshot and carries the decoder's. A shared poll
  // (`shared`) is given up once the node has sent nothing for
  // shared_poll_wait, and its connection is closed afterwards.
  base::Result<std::shared_ptr<const meta::Data>> getSnapshot(
      const std::string& server, std::uint64_t index, base::Duration timeout = 0,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, bool shared = false);
  // Snapshot requests round robin until one succeeds; none when closed, the
  // list is empty or the `deadline` (when given) has passed. With a
  // deadline, the last reply that went beyond a bound on reply bytes is kept
  // in `refused` (when given), and one larger than the snapshot bound ends
  // the attempts at once: the cluster's snapshot will not be smaller on the
  // next try. So does a snapshot that does not decode, once every address
  // of the list has answered so: asking again would read the same.
  std::shared_ptr<const meta::Data> retryUntilSnapshot(
      std::uint64_t index, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
      base::Error* refused = nullptr);
  // The most a snapshot reply may hold now: max_snapshot_bytes, or for a
  // poll after a snapshot was read, the bound snapshot_headroom_bytes
  // draws from it.
  std::size_t snapshotBound() const;
  // Whether `snap` may be cached as the claim stands now (called under
  // share_mu_): read for a claimed cluster that counts as unclaimed now, it
  // moves into the share of unclaimed clusters, or, without room there, is
  // refused (logged; false); read as unclaimed for a cluster claimed since,
  // it leaves the share when `may_leave`.
  bool fitsShare(const std::shared_ptr<const meta::Data>& snap, bool may_leave);
  void updateAuthCache();
  base::Error updateMetaServers();
  base::Error saveMetaServers();
  base::Error loadMetaServers();
  base::Error resetMetaServers();
  // Test and Authenticate access to the login cache.
  void setAuthUser(const std::string& name, authUser entry);
  std::map<std::string, authUser> authCache() const;
  void setNodeID(std::uint64_t id) { nodeID_.store(id); }
  base::Result<kestrodb::services::meta::UserInfo> toOSSUser(const UserInfo& u) const;
  base::Error updateUserPermissions(std::string_view action, std::string_view name,
                                    std::string_view database, const ScopedPermissions& perms);
  static std::string hashWithSalt(std::string_view salt, std::string_view password);
  // A fresh 32-byte salt and the digest of the password with it.
  static base::Result<std::pair<std::string, std::string>> saltedHash(std::string_view password);

 private:
  void pollForUpdates(std::shared_ptr<Signal> closing);
  // Caches a polled snapshot, prunes the login cache, adopts the meta
  // nodes it lists and wakes the waiters when its index grew; false when it
  // was refused (no room in its share of the reply budget).
  bool adopt(std::shared_ptr<const meta::Data> snap);
  // Goes on following the cluster after `closing`'s opening: on the shared
  // pool when it counts as unclaimed (`unclaimed`), else on a polling
  // thread of its own. Called with thread_mu_ held; false when the client
  // was closed meanwhile.
  bool followLocked(const std::shared_ptr<Signal>& closing, bool unclaimed);
  // One turn on the shared pool: one poll, or the move back to a thread of
  // its own; the pause before the next turn, or none once it left.
  std::optional<base::Duration> sharedTurn(const std::shared_ptr<Signal>& closing);
  // One poll for what comes after `index`, of the node of the non-empty
  // `servers` that answered last (poll_from_), for the polling thread or
  // (`shared`) the shared pool. A node that answers is asked first next
  // time; a failure is logged and the next node of the list is asked next
  // time, except a shared poll's time-out (the node had nothing new) and a
  // poll that Close abandoned.
  base::Result<std::shared_ptr<const meta::Data>> pollOnce(const std::shared_ptr<Signal>& closing,
                                                           const std::vector<std::string>& servers,
                                                           std::uint64_t index, bool shared);
  // Pauses retry_pause or until the client closes; true when closed.
  bool pause(const std::shared_ptr<Signal>& closing) const;
  // The same, ending at `deadline` (when given) at the latest.
  bool pauseUntil(const std::shared_ptr<Signal>& closing,
                  std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // The polling thread's pause after `quiet` polls in a row that brought
  // nothing new, the last begun at `started` (ClientOptions::poll_pause);
  // true when the client closed meanwhile.
  bool pollPause(const std::shared_ptr<Signal>& closing, std::chrono::steady_clock::time_point started,
                 unsigned quiet);
  // Called on the polling thread before each poll: waits until
  // ClientOptions::poll_min_interval has passed since the last poll of this
  // client began (WakePoll does not end the wait), then marks the start of
  // this one and clears the wake-ups asked for before it. Nothing when the
  // client closed meanwhile.
  std::optional<std::chrono::steady_clock::time_point> beginPoll(const std::shared_ptr<Signal>& closing);
  std::shared_ptr<Signal> closingSignal() const;
  // Writes {"MetaServers":...} through a temporary file; caller holds no lock.
  base::Error writeState(const std::string& folder, const std::vector<std::string>& servers) const;

  const ClientOptions options_;
  std::atomic<std::uint64_t> nodeID_{0};

  mutable std::shared_mutex mu_;
  std::shared_ptr<Signal> closing_;
  std::shared_ptr<const meta::Data> cacheData_;
  std::shared_ptr<Signal> changed_;
  std::shared_ptr<base::Logger> logger_;
  std::vector<std::string> metaServers_;
  std::string path_;
  bool tls_ = false;
  std::map<std::string, authUser> authCache_;
  HashPasswordFn hashPassword_;
  std::function<bool()> unclaimed_;
  // Held while the cached snapshot's share of the budget is judged and the
  // snapshot replaced, so that a claim that ends meanwhile is never missed.
  std::mutex share_mu_;

  // The largest snapshot body read since the client was last opened (0:
  // none yet); it bounds the next poll (ClientOptions::snapshot_headroom_bytes).
  std::atomic<std::size_t> largest_snapshot_{0};
  // Where the next snapshot request starts in the address list: the node
  // that answered last, so a node that stopped answering is not waited on
  // again for every poll.
  std::atomic<std::size_t> poll_from_{0};
  std::mutex thread_mu_;  // guards poller_
  std::thread poller_;
  // Failed shared polls in a row (only the shared pool's turn of this
  // client touches it, one turn at a time).
  unsigned shared_failures_ = 0;
  // Set by WakePoll, cleared as each poll of the polling thread begins; the
  // polling thread's pause waits on pace_cv_ (also told when the client
  // closes).
  std::mutex pace_mu_;
  std::condition_variable pace_cv_;
  bool poll_woken_ = false;
  // When the last poll began, on the polling thread or the shared pool
  // (guarded by pace_mu_); the next keeps its distance from it.
  std::optional<std::chrono::steady_clock::time_point> poll_started_;
};

// OpenWithin's failure when no snapshot arrived in time.
extern const base::Error ErrOpenTimeout;
// What a snapshot reply that does not decode fails with (getSnapshot); it
// unwraps to ErrUnreadableReply.
extern const base::Error ErrUnreadableSnapshot;
// What a command whose change the cache has not shown by the call's
// deadline fails with (waitForIndex), and any other call of this client
// that ran out of its time; it unwraps to http::client::kErrTimeout.
const base::Error& ErrCommandTimeout();

// A new, closed client.
std::unique_ptr<Client> NewClient(ClientOptions options = {});

}  // namespace dravenite::meta
