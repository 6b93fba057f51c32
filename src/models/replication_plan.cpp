#include "models/replication_plan.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "models/copy_shard_job.h"

namespace models {

void ReplicationPlan::RestoreRFs() {
  After = Before;
  const std::vector<std::string> nodes = VisitOrder(Before, Order);

  // Per shard: copies still missing, and the nodes (by visiting position)
  // holding one in After.
  struct Need {
    std::int64_t missing = 0;
    std::vector<std::uint32_t> holders;
  };
  std::unordered_map<std::string_view, Need> need;
  std::vector<const ShardInfos*> before(nodes.size());
  std::vector<ShardInfos*> after(nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    before[i] = &Before.Nodes.find(nodes[i])->second;
    after[i] = &After.Nodes.find(nodes[i])->second;
    for (const auto& s : *before[i]) {
      auto [it, fresh] = need.try_emplace(s.ID);
      if (fresh) it->second.missing = s.ReplicaN;
      --it->second.missing;
      if (it->second.holders.empty() || it->second.holders.back() != i) it->second.holders.push_back(i);
    }
  }

  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    for (const auto& s : *before[i]) {
      Need& n = need.find(s.ID)->second;
      for (std::uint32_t m = 0; m < nodes.size() && n.missing > 0; ++m) {
        if (std::find(n.holders.begin(), n.holders.end(), m) != n.holders.end()) continue;
        after[m]->push_back(s);
        n.holders.push_back(m);
        --n.missing;
      }
    }
  }
}

std::vector<std::shared_ptr<jobs::Job>> ReplicationPlan::SubJobs(std::shared_ptr<ShardManager> manager) const {
  std::vector<std::shared_ptr<jobs::Job>> out;
  for (auto& task : Before.Diff(After)) {
    task.TrueCopy = true;
    task.Client = manager;
    out.push_back(std::make_shared<CopyShardJob>(std::move(task)));
  }
  return out;
}

std::string ReplicationPlan::String() const {
  return "Before\n======\n\n" + FormatDistribution(Before, Order) + "\nAfter\n======\n\n" +
         FormatDistribution(After, Order);
}

}  // namespace models
