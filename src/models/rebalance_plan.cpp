#include "models/rebalance_plan.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "models/shard_key_internal.h"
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
  std::unordered_set<std::string> without_copies;
  for (const auto& n : cluster->DataNodes) without_copies.insert(n.TCPAddr);
  for (const auto& s : *shards) {
    // Unsigned text, so IDs of 2^63 and above keep their value.
    const std::string id = std::to_string(s.ID);
    const std::int64_t deg_freedom = s.ReplicaN - static_cast<std::int64_t>(s.Owners.size());
    for (const auto& o : s.Owners) {
      without_copies.erase(o.TCPAddr);
      plan.Before[o.TCPAddr].push_back(ShardInfo{id, 0, deg_freedom, s.ReplicaN});
    }
  }
  for (const auto& addr : without_copies) plan.Before.Nodes.try_emplace(addr);
  for (auto& [node, infos] : plan.Before.Nodes) SortShardInfos(infos);
  return plan;
}

void RebalancePlan::Rebalance() {
  After.Nodes.clear();
  const std::vector<std::string> nodes = VisitOrder(Before, Order);
  if (nodes.empty()) return;

  std::vector<std::pair<shard_key_internal::ShardKey, const ShardInfo*>> all;
  std::size_t total = 0;
  for (const auto& [node, infos] : Before.Nodes) total += infos.size();
  all.reserve(total);
  for (const auto& node : nodes) {
    for (const auto& s : Before.Nodes.find(node)->second) all.emplace_back(shard_key_internal::KeyOf(s), &s);
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Only nodes that are dealt a copy get an entry.
  std::vector<ShardInfos*> lists(std::min(nodes.size(), all.size()));
  for (std::size_t k = 0; k < lists.size(); ++k) {
    lists[k] = &After.Nodes[nodes[k]];
    lists[k]->reserve(all.size() / nodes.size() + 1);
  }
  for (std::size_t i = 0; i < all.size(); ++i) lists[i % nodes.size()]->push_back(*all[i].second);
}

std::vector<std::shared_ptr<jobs::Job>> RebalancePlan::SubJobs() const {
  return shard_key_internal::DiffJobs(Before, After, /*true_copy=*/false,
                                      std::dynamic_pointer_cast<ShardManager>(Client));
}

std::string RebalancePlan::String() const {
  return "Before\n======\n\n" + FormatDistribution(Before, Order) + "\nAfter\n======\n\n" +
         FormatDistribution(After, Order);
}

}  // namespace models
