// The shard planners' working form of a placement, shared by the plans and
// the whole-rebalance entry point. Not for use outside the models package.
//
// A Placement numbers its nodes in ascending byte order of their addresses
// and its distinct shard IDs in any order; each copy on a node is the index
// of a record (shard number, DegFreedom, ReplicaN). It owns no text but the
// addresses FromCluster copies: otherwise addresses and ID texts are views
// into the distributions it was read from.
// The steps below work on these numbers only and give the same results as the
// plans' descriptions in "rebalance_plan.h", "replication_plan.h" and
// ShardDistribution::Diff.
//
// Thread safety: plain values used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dravenite/meta/control/cluster.h"
#include "dravenite/meta/control/shard.h"
#include "jobs/job.h"
#include "models/copy_shard_job.h"
#include "models/shard_distribution.h"
#include "models/shard_key_internal.h"
#include "models/shard_manager.h"

namespace models::placement_internal {

// The copies on each node: record indices in list order, by node number.
using Lists = std::vector<std::vector<std::uint32_t>>;

struct Record {
  std::int64_t deg_freedom = 0;
  std::int64_t replica_n = 0;
  std::uint32_t shard = 0;  // index into Placement::shards
};

struct Placement {
  std::vector<std::string_view> nodes;  // ascending byte order
  std::vector<std::string> owned_nodes;  // the texts `nodes` views, when owned
  // One key per distinct shard ID text. Keys of distinct shards differ.
  std::vector<shard_key_internal::IDKey> shards;
  std::vector<Record> records;
  Lists lists;  // one per node

  // Position of each shard in ascending key order, and the shards in that
  // order (filled by Rank).
  std::vector<std::uint32_t> rank, order;
  void Rank();
};

// The placement a cluster reports: every data node (with no copies unless it
// owns some) and every owner, each owner given a copy of its shard with
// DegFreedom the factor minus the number of owners; lists sorted, ranked.
// Holds its own copy of the addresses, so the cluster's lists may go. The
// shard list is released shard by shard as it is read.
Placement FromCluster(const dravenite::meta::control::Cluster& cluster,
                      std::vector<dravenite::meta::control::Shard> shards);

// `from` (and `to`, when given) in working form over the nodes of both; each
// record's origin (the ShardInfo it was made from) goes to `origins`. Lists
// of `to` go to `to_lists`. Ranked; lists keep their order.
Placement FromDistributions(const ShardDistribution& from, const ShardDistribution* to, Lists* to_lists,
                            std::vector<const ShardInfo*>* origins);

// The positions of `nodes` (addresses in ascending byte order) in the order
// `order` visits them: VisitOrder's rules.
std::vector<std::uint32_t> Visit(const std::vector<std::string_view>& nodes, const NodeOrder& order);

// Restoring factors: the records each node gains, by node number, in the
// order they are appended. `visit` holds the numbers of the plan's nodes in
// visiting order.
Lists RestoreRFs(const Placement& p, const Lists& lists, const std::vector<std::uint32_t>& visit);

// Dealing: the copies of `lists` (read in visiting order), sorted, dealt in
// turn; entry k is what the k-th node in visiting order receives. Only nodes
// that are dealt something have an entry.
Lists Deal(const Placement& p, const Lists& lists, const std::vector<std::uint32_t>& visit);

// The tasks that turn `from` into `to` (both by node number), in
// ShardDistribution::Diff's order.
std::vector<shard_key_internal::PlannedCopy> Diff(const Placement& p, const Lists& from, const Lists& to);

// One job per task of from.Diff(to), each with the given TrueCopy and manager.
std::vector<std::shared_ptr<jobs::Job>> DiffJobs(const ShardDistribution& from, const ShardDistribution& to,
                                                 bool true_copy, const std::shared_ptr<ShardManager>& manager);

// What the jobs of a plan on `p` share: the addresses of p's nodes, by node
// number, and the manager.
std::shared_ptr<const CopyShardJob::Common> JobCommon(const Placement& p, std::shared_ptr<ShardManager> manager);

// One job per task, each with the given TrueCopy; the tasks' node numbers
// are positions in `common`.
std::vector<std::shared_ptr<jobs::Job>> Jobs(const std::vector<shard_key_internal::PlannedCopy>& copies,
                                             bool true_copy,
                                             const std::shared_ptr<const CopyShardJob::Common>& common);

}  // namespace models::placement_internal
