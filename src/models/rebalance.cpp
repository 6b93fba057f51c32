#include "models/rebalance.h"

#include <utility>

#include "models/copy_shard_job.h"
#include "models/rebalance_plan.h"
#include "models/replication_plan.h"
#include "models/shard_manager.h"

namespace models {

base::Result<RebalanceBatches> PlanRebalance(const std::shared_ptr<ShardInterrogator>& cluster, NodeOrder order) {
  auto manager = std::dynamic_pointer_cast<ShardManager>(cluster);
  if (!manager) return base::Fail(kErrNoShardManager);
  auto plan = NewRebalancePlanFromCluster(cluster);
  if (!plan) return base::Fail(plan.error());
  plan->Order = order;

  ReplicationPlan replication;
  replication.Before = std::move(plan->Before);  // replaced below
  replication.Client = cluster;
  replication.Order = std::move(order);
  replication.RestoreRFs();

  RebalanceBatches batches;
  batches.Replication = replication.SubJobs(manager);
  // The moves start from the placement the copies produce.
  plan->Before = std::move(replication.After);
  plan->Rebalance();
  batches.Rebalance = plan->SubJobs();
  return batches;
}

void QueueRebalance(jobs::Service& queue, RebalanceBatches batches) {
  std::vector<std::shared_ptr<jobs::Job>> all = std::move(batches.Replication);
  all.insert(all.end(), std::make_move_iterator(batches.Rebalance.begin()),
             std::make_move_iterator(batches.Rebalance.end()));
  if (all.empty()) return;
  queue.AddJobs(std::move(all));
}

}  // namespace models
