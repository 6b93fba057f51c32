// The shared state of one simulated cluster: the cluster meta data that its
// meta nodes serve as snapshots (nodes, cluster users, roles, databases with
// their shard groups and shards), the bytes each shard holds, and the shard
// copies in progress.
//
// Every change goes through one operation here, which works on a copy of the
// meta data and, on success, installs it with the next index and wakes the
// snapshot long polls; a refused change leaves everything as it was.
//
// Shard copies advance with the status reads: a copy is listed as running
// for `copy_rounds` reads of CopyStatus and, at the read after, the
// destination becomes an owner of the shard and the copy leaves the list.
// So a copy's progress is driven by whoever watches it, never by a clock.
//
// Thread safety: every member function may be called from any thread; one
// mutex guards the whole state. Snapshot waiters are woken by Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dravenite/meta/control/cluster.h"
#include "dravenite/meta/control/copy_shard_status.h"
#include "dravenite/meta/control/shard.h"
#include "dravenite/meta/data.h"
#include "kestrodb/services/meta/data.h"

namespace simcluster {

// What the meta data index and the long poll need.
using Data = dravenite::meta::Data;

class State {
 public:
  explicit State(std::uint64_t cluster_id);

  // ---- Snapshots ----

  // The current meta data.
  Data Snapshot() const;
  // Waits until the index is above `index`, `hold` has passed or Stop was
  // called, then returns the current meta data encoded as a snapshot.
  base::Result<std::string> WaitSnapshot(std::uint64_t index, std::chrono::milliseconds hold);
  // Waits until `holds` is true of the meta data (checked at once and after
  // every change), at most `limit`; whether it held.
  bool WaitFor(const std::function<bool(const Data&)>& holds, std::chrono::milliseconds limit);
  // Wakes every waiter for good.
  void Stop();
  bool stopped() const;

  // ---- Changes of the meta data ----

  // Applies `change` to a copy of the meta data; on success installs it with
  // the next index and returns that index.
  base::Result<std::uint64_t> Change(const std::function<base::Error(Data&)>& change);

  // ---- Nodes (set up before serving) ----

  std::uint64_t AddMetaNode(std::string_view http_addr, std::string_view tcp_addr);
  std::uint64_t AddDataNode(std::string_view http_addr, std::string_view tcp_addr);

  // ---- Shards ----

  // Creates the database with one policy of `replicas` copies and `groups`
  // shard groups (one week apart), each shard placed by the meta data's own
  // rules; every shard gets `bytes` bytes.
  base::Error SeedDatabase(std::string_view name, std::string_view policy, int replicas, int groups,
                           std::uint64_t bytes);
  // Bytes held by one copy of the shard (0 for an unknown shard).
  std::uint64_t ShardBytes(std::uint64_t shard_id) const;

  // The cluster as "/show-cluster" reports it.
  dravenite::meta::control::Cluster ShowCluster() const;
  // Every shard of every live shard group, as "/show-shards" reports it.
  std::vector<dravenite::meta::control::Shard> ShowShards() const;

  // A node by TCP address, HTTP address or decimal ID; nullptr for none.
  // Valid while the caller holds no other reference to the state.
  std::optional<dravenite::meta::NodeInfo> FindDataNode(std::string_view which) const;

  // Starts a copy of the shard from `src` to `dest` (each a node as
  // FindDataNode takes it). Refused when a node or the shard is unknown, the
  // source holds no copy, the destination already holds one or the same
  // copy is running.
  base::Error CopyShard(std::string_view src, std::string_view dest, std::uint64_t shard_id);
  // The running copies after advancing each by one read (see above).
  std::vector<dravenite::meta::control::CopyShardStatus> CopyStatus();
  // Drops a running copy without applying it; refused when none matches.
  base::Error KillCopy(std::string_view src, std::string_view dest, std::uint64_t shard_id);
  // Removes the node's copy of the shard; refused when it holds none.
  base::Error RemoveShard(std::string_view src, std::uint64_t shard_id);

  // Whether the nodes check that a request's cluster user holds the
  // permission its statement or change needs, as a cluster does (default
  // off: every known user may do everything).
  void set_check_permissions(bool on);
  bool check_permissions() const;

  // The most GROUP BY time windows one SELECT may ask for; a statement
  // that asks for more is answered with an error (default 10000).
  void set_max_windows(std::int64_t n);
  std::int64_t max_windows() const;

  // ---- Running queries ----
  // Every statement a data node runs is listed here while it runs, as SHOW
  // QUERIES lists it on a cluster; query IDs are unique in the cluster, so
  // SHOW QUERIES and KILL QUERY work the same on every data node.

  struct RunningQuery {
    std::uint64_t id = 0;
    std::string query, database;
    std::chrono::steady_clock::time_point started;
    bool killed = false;
  };
  // Lists the statement as running; its query ID.
  std::uint64_t BeginQuery(std::string_view query, std::string_view database);
  // Takes the query off the list; whether it was killed meanwhile.
  bool EndQuery(std::uint64_t id);
  std::vector<RunningQuery> RunningQueries() const;
  // Ends a running query ("no such query id: N" for an unknown one).
  base::Error KillQuery(std::uint64_t id);
  // While on, every SELECT a person sends stays running until KILL QUERY,
  // set_hold_queries(false) or Stop; the console's own readings of the
  // monitoring database are never held. Default off.
  void set_hold_queries(bool on);
  // Waits while the query is to be held (see above); whether it was killed.
  bool HoldQuery(std::uint64_t id);
  // Queries held right now, so a test waits for one to arrive.
  int held() const;
  // Waits until at least `n` queries are held, at most `limit`; whether they are.
  bool WaitHeld(int n, std::chrono::milliseconds limit);

  // Status reads a copy stays listed for (default 1).
  void set_copy_rounds(int rounds);
  // Copies started and completed so far.
  int copies_started() const;
  int copies_done() const;

  // ---- Password changes asked for ----
  // A meta node notes every "change-password" request it receives, known
  // user or not, so a test sees which clusters were sent a password hash.
  void NotePasswordChange(std::string_view user);
  // The user names of those requests, in the order received.
  std::vector<std::string> password_changes() const;

 private:
  struct Copy {
    dravenite::meta::control::CopyShardStatus status;
    std::uint64_t src_id = 0, dest_id = 0;
    int rounds_left = 0;
  };

  base::Result<std::uint64_t> changeLocked(const std::function<base::Error(Data&)>& change);
  const dravenite::meta::NodeInfo* findLocked(std::string_view which) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
  Data data_;
  std::map<std::uint64_t, std::uint64_t> shard_bytes_;
  std::vector<Copy> copies_;
  int copy_rounds_ = 1;
  bool check_permissions_ = false;
  std::int64_t max_windows_ = 10000;
  int copies_started_ = 0, copies_done_ = 0;
  std::vector<std::string> password_changes_;

  std::condition_variable queries_changed_;
  std::vector<RunningQuery> queries_;
  std::uint64_t last_query_id_ = 0;
  bool hold_queries_ = false;
  int held_ = 0;
};

}  // namespace simcluster
