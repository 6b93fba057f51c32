/*
 * Builds a distribution of shard copies from a live cluster and spreads it evenly.
 * NewRebalancePlanFromCluster fills Before, Rebalance derives After from it, and SubJobs compares
 * the two, so Rebalance has to run before SubJobs or String has a result to show. The work is done
 * on placement_internal's index-based form, and each method translates node and record indexes
 * back to names and ShardInfo values.
 */
#include "models/rebalance_plan.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/placement_internal.h"
#include "models/shard_manager.h"

namespace models {

namespace {
const base::Error kErrNoClient = base::Error::New("rebalance plan: no cluster client");
}  // namespace

base::Result<RebalancePlan> NewRebalancePlanFromCluster(std::shared_ptr<ShardInterrogator> client) {
  if (!client) return base::Fail(kErrNoClient);
  auto cluster = client->ShowCluster();
  if (!cluster) return base::Fail(cluster.error());
  auto shards = client->ShowShards();
  if (!shards) return base::Fail(shards.error());

  RebalancePlan plan;
  plan.Client = std::move(client);
  const placement_internal::Placement p = placement_internal::FromCluster(*cluster, std::move(*shards));
  // Unsigned text, so IDs of 2^63 and above keep their value.
  std::vector<std::string> ids(p.shards.size());
  for (std::size_t s = 0; s < ids.size(); ++s) ids[s] = std::to_string(p.shards[s].value);
  for (std::size_t n = 0; n < p.nodes.size(); ++n) {
    // The entry is made before the list is looked at, so a node without copies still appears in
    // Before and can be dealt some.
    ShardInfos& list = plan.Before.Nodes.try_emplace(std::string(p.nodes[n])).first->second;
    list.reserve(p.lists[n].size());
    for (std::uint32_t r : p.lists[n]) {
      const placement_internal::Record& rec = p.records[r];
      list.push_back(ShardInfo{ids[rec.shard], 0, rec.deg_freedom, rec.replica_n});
    }
  }
  return plan;
}

void RebalancePlan::Rebalance() {
  // Starting from nothing lets Rebalance be called again without doubling the lists.
  After.Nodes.clear();
  std::vector<const ShardInfo*> origins;
  const placement_internal::Placement p = placement_internal::FromDistributions(Before, nullptr, nullptr, &origins);
  const std::vector<std::uint32_t> visit = placement_internal::Visit(p.nodes, Order);
  const placement_internal::Lists dealt = placement_internal::Deal(p, p.lists, visit);
  // Only nodes that are dealt a copy get an entry.
  for (std::size_t k = 0; k < dealt.size(); ++k) {
    // Deal's lists follow the visiting order, not the node order: with visit = {2, 0, 1}, dealt[0]
    // belongs to p.nodes[2].
    ShardInfos& list = After.Nodes[std::string(p.nodes[visit[k]])];
    list.reserve(dealt[k].size());
    for (std::uint32_t r : dealt[k]) list.push_back(*origins[r]);
  }
}

std::vector<std::shared_ptr<jobs::Job>> RebalancePlan::SubJobs() const {
  return placement_internal::DiffJobs(Before, After, /*true_copy=*/false,
                                      std::dynamic_pointer_cast<ShardManager>(Client));
}

std::string RebalancePlan::String() const {
  return "Before\n======\n\n" + FormatDistribution(Before, Order) + "\nAfter\n======\n\n" +
         FormatDistribution(After, Order);
}

}  // namespace models
