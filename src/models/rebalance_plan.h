// The rebalance plan: an even spread of all shard copies over the data nodes.
//
// NewRebalancePlanFromCluster reads the current placement (Before) from the
// cluster: every data node, including those without copies, and every shard
// owner with the shard's copy. Rebalance sorts all copies in the ShardInfos
// order (fewest missing copies first, then by ID) and deals them to the nodes
// in visiting order, round robin, so that the copies of a shard land on
// distinct nodes while there are enough nodes. SubJobs turns the difference
// into move tasks (copy, then remove the source's copy).
//
// Thread safety: a plain value used by one thread; the jobs it yields are
// handed to the job queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "jobs/job.h"
#include "models/shard_distribution.h"
#include "models/shard_interrogator.h"

namespace models {

struct RebalancePlan {
  ShardDistribution Before;
  ShardDistribution After;
  // Also the tasks' shard manager when it serves as one (the cluster client
  // does); otherwise the tasks have no manager and fail when started.
  std::shared_ptr<ShardInterrogator> Client;
  // The order in which nodes are visited; empty: ascending byte order.
  NodeOrder Order;

  // Fills After by dealing Before's copies; a node dealt nothing has no
  // entry. Nothing is dealt when Before is empty.
  void Rebalance();
  // One move task per copy After adds to Before.
  std::vector<std::shared_ptr<jobs::Job>> SubJobs() const;
  // "Before\n======\n\n", Before's nodes, "\nAfter\n======\n\n", After's nodes.
  std::string String() const;
};

// Reads the placement: ShowCluster, then ShowShards (either error is
// returned, with no plan). Each owner's copy goes under the owner's address,
// with the shard's ID as unsigned decimal text, DegFreedom the replication
// factor minus the number of owners and ReplicaN the factor; every data node
// without copies gets an empty list; each list is sorted.
base::Result<RebalancePlan> NewRebalancePlanFromCluster(std::shared_ptr<ShardInterrogator> client);

}  // namespace models
