// The replication plan: extra copies for shards that have fewer copies than
// their replication factor.
//
// After RestoreRFs, After is Before plus, for each shard missing copies, one
// copy on each of the first nodes (in visiting order) that hold none, until
// the factor is met or no node is left. A shard with more copies than its
// factor is left alone. SubJobs turns the additions into copy tasks that
// keep their source.
//
// Thread safety: a plain value used by one thread; the jobs it yields are
// handed to the job queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jobs/job.h"
#include "models/shard_distribution.h"
#include "models/shard_interrogator.h"
#include "models/shard_manager.h"

namespace models {

struct ReplicationPlan {
  ShardDistribution Before;
  ShardDistribution After;
  std::shared_ptr<ShardInterrogator> Client;
  // The order in which nodes are visited; empty: ascending byte order.
  NodeOrder Order;

  // Fills After from Before.
  void RestoreRFs();
  // One task per copy After adds to Before, each with TrueCopy set and the
  // given manager: copies that keep their source.
  std::vector<std::shared_ptr<jobs::Job>> SubJobs(std::shared_ptr<ShardManager> manager) const;
  // "Before\n======\n\n", Before's nodes, "\nAfter\n======\n\n", After's nodes.
  std::string String() const;
};

}  // namespace models
