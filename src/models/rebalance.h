// A whole rebalance of a cluster: the replication plan's copies, then the
// rebalance plan's moves, handed to the job queue in that order.
//
// The rebalance action calls PlanRebalance on its request thread (so a
// cluster that cannot be read is answered as an error) and then QueueRebalance
// on one background thread. The moves are planned on the placement the copies
// produce, so they must not run before them: both batches go to the queue in
// one call, the copies first, and the queue runs jobs one at a time in order.
//
// Thread safety: PlanRebalance uses only its arguments; QueueRebalance may be
// called from any thread (the queue is thread-safe).
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "models/shard_distribution.h"
#include "models/shard_interrogator.h"

namespace models {

struct RebalanceBatches {
  std::vector<std::shared_ptr<jobs::Job>> Replication;  // copies that keep their source
  std::vector<std::shared_ptr<jobs::Job>> Rebalance;    // moves
};

// Reads the cluster's placement and plans both batches. `cluster` must also
// serve as the ShardManager that carries the tasks out (kErrNoShardManager
// otherwise). `order` is the node visiting order of both plans.
base::Result<RebalanceBatches> PlanRebalance(const std::shared_ptr<ShardInterrogator>& cluster, NodeOrder order = {});

// Adds the replication batch and then the rebalance batch to the queue, as
// one contiguous run. Blocks while the queue initialises the jobs (one store
// write each).
void QueueRebalance(jobs::Service& queue, RebalanceBatches batches);

}  // namespace models
