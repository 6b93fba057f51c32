/*
 * Adds the missing copies to a duplicate of the current distribution, then turns the difference
 * into jobs. RestoreRFs must run before SubJobs, which compares Before with After.
 */
#include "models/replication_plan.h"

#include <cstdint>

#include "models/placement_internal.h"

namespace models {

void ReplicationPlan::RestoreRFs() {
  After = Before;
  std::vector<const ShardInfo*> origins;
  const placement_internal::Placement p = placement_internal::FromDistributions(Before, nullptr, nullptr, &origins);
  const placement_internal::Lists gained =
      placement_internal::RestoreRFs(p, p.lists, placement_internal::Visit(p.nodes, Order));
  for (std::size_t n = 0; n < gained.size(); ++n) {
    if (gained[n].empty()) continue;
    // After began as a copy of Before, so the node is already there. Unlike Deal's lists, gained
    // is indexed by node, not by visiting position.
    ShardInfos& list = After.Nodes.find(p.nodes[n])->second;
    for (std::uint32_t r : gained[n]) list.push_back(*origins[r]);
  }
}

std::vector<std::shared_ptr<jobs::Job>> ReplicationPlan::SubJobs(std::shared_ptr<ShardManager> manager) const {
  return placement_internal::DiffJobs(Before, After, /*true_copy=*/true, manager);
}

std::string ReplicationPlan::String() const {
  return "Before\n======\n\n" + FormatDistribution(Before, Order) + "\nAfter\n======\n\n" +
         FormatDistribution(After, Order);
}

}  // namespace models
