#include "models/rebalance.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "models/copy_shard_job.h"
#include "models/placement_internal.h"
#include "models/shard_manager.h"

namespace models {

namespace {

// Turns `shards` into the placement the queued copies of `manager`'s cluster
// leave behind, taking them in the order they run. Returns how many of the
// queued jobs are copies of that cluster.
std::size_t ApplyQueued(std::vector<dravenite::meta::control::Shard>& shards, const ShardManager* manager,
                 const std::vector<std::shared_ptr<jobs::Job>>& queued) {
  std::unordered_map<std::uint64_t, std::size_t> at;
  std::size_t mine = 0;
  for (const auto& job : queued) {
    const auto* copy = dynamic_cast<const CopyShardJob*>(job.get());
    if (copy == nullptr) continue;
    const CopyShardTask task = copy->Task();
    if (task.Client.get() != manager) continue;
    ++mine;
    if (at.empty()) {
      for (std::size_t i = 0; i < shards.size(); ++i) at.emplace(shards[i].ID, i);
    }
    auto found = at.find(task.ShardID);
    if (found == at.end()) continue;
    auto& owners = shards[found->second].Owners;
    auto holds = [&](const std::string& addr) {
      return std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return o.TCPAddr == addr; });
    };
    if (holds(task.Dest) == owners.end()) owners.push_back({0, task.Dest});
    if (!task.TrueCopy && task.Source != task.Dest) {
      if (auto it = holds(task.Source); it != owners.end()) owners.erase(it);
    }
  }
  return mine;
}

}  // namespace

base::Result<RebalanceBatches> PlanRebalance(const std::shared_ptr<ShardInterrogator>& cluster, NodeOrder order,
                                             const std::vector<std::shared_ptr<jobs::Job>>& queued) {
  auto manager = std::dynamic_pointer_cast<ShardManager>(cluster);
  if (!manager) return base::Fail(kErrNoShardManager);
  // The steps of NewRebalancePlanFromCluster, ReplicationPlan and
  // RebalancePlan, on the placement's working form: no copy is spelt out.
  namespace pi = placement_internal;
  pi::Placement p;
  std::size_t queued_here = 0;
  {
    // The cluster's lists go before the jobs are made.
    auto nodes = cluster->ShowCluster();
    if (!nodes) return base::Fail(nodes.error());
    auto shards = cluster->ShowShards();
    if (!shards) return base::Fail(shards.error());
    queued_here = ApplyQueued(*shards, manager.get(), queued);
    p = pi::FromCluster(*nodes, std::move(*shards));
  }
  const std::vector<std::uint32_t> visit = pi::Visit(p.nodes, order);
  // Both batches name their nodes in one shared table.
  const auto common = pi::JobCommon(p, std::move(manager));

  RebalanceBatches batches;
  batches.Queued = queued_here;
  pi::Lists restored = pi::RestoreRFs(p, p.lists, visit);
  for (std::size_t n = 0; n < restored.size(); ++n) {
    restored[n].insert(restored[n].begin(), p.lists[n].begin(), p.lists[n].end());
  }
  batches.Replication = pi::Jobs(pi::Diff(p, p.lists, restored), /*true_copy=*/true, common);

  // The moves start from the placement the copies produce; the node set is
  // the same, and so is the visiting order.
  std::vector<shard_key_internal::PlannedCopy> moves;
  {
    pi::Lists dealt = pi::Deal(p, restored, visit);
    pi::Lists after(p.nodes.size());
    for (std::size_t k = 0; k < dealt.size(); ++k) after[visit[k]] = std::move(dealt[k]);
    moves = pi::Diff(p, restored, after);
  }
  // The copies go before the jobs are made.
  p = {};
  restored = {};
  batches.Rebalance = pi::Jobs(moves, /*true_copy=*/false, common);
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
