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

#include <cstddef>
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
  // The copies of this cluster that the queue still had to run (the running
  // one among them) when the plan was made: work an earlier plan left.
  std::size_t Queued = 0;
};

// Reads the cluster's placement and plans both batches. `cluster` must also
// serve as the ShardManager that carries the tasks out (kErrNoShardManager
// otherwise). `order` is the node visiting order of both plans.
//
// `queued` are the jobs the queue has still to run (jobs::Service::
// Outstanding), in their order. The copies among them that go to this
// cluster are planned already: the plans start from the placement the
// cluster will have once they are done (each adds its destination to the
// shard's owners, and a move takes its source away), so that a rebalance
// asked for while an earlier one runs plans no copy to a node those copies
// are filling, nor a move from a node they are emptying. Their number is
// the result's Queued.
base::Result<RebalanceBatches> PlanRebalance(const std::shared_ptr<ShardInterrogator>& cluster, NodeOrder order = {},
                                             const std::vector<std::shared_ptr<jobs::Job>>& queued = {});

// Adds the replication batch and then the rebalance batch to the queue, as
// one contiguous run. Blocks while the queue initialises the jobs (one store
// write each).
void QueueRebalance(jobs::Service& queue, RebalanceBatches batches);

}  // namespace models
