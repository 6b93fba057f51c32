#include "models/replication_plan.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "models/shard_key_internal.h"

namespace models {

void ReplicationPlan::RestoreRFs() {
  After = Before;
  const std::vector<std::string> nodes = VisitOrder(Before, Order);
  std::vector<const ShardInfos*> before(nodes.size());
  std::vector<ShardInfos*> after(nodes.size());
  std::size_t copies = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    before[i] = &Before.Nodes.find(nodes[i])->second;
    after[i] = &After.Nodes.find(nodes[i])->second;
    copies += before[i]->size();
  }

  // Number the shards; count the copies each still misses. `shard_of` holds
  // each copy's shard number, copies in visiting order.
  std::unordered_map<std::string_view, std::uint32_t> number;
  number.reserve(copies);
  std::vector<std::int64_t> missing;
  std::vector<std::uint32_t> shard_of;
  shard_of.reserve(copies);
  for (const ShardInfos* infos : before) {
    for (const auto& s : *infos) {
      auto [it, fresh] = number.try_emplace(s.ID, static_cast<std::uint32_t>(missing.size()));
      if (fresh) missing.push_back(s.ReplicaN);
      --missing[it->second];
      shard_of.push_back(it->second);
    }
  }

  // The nodes (by visiting position) holding each shard that misses copies.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> holders;
  std::size_t k = 0;
  for (std::uint32_t i = 0; i < before.size(); ++i) {
    for (std::size_t c = 0; c < before[i]->size(); ++c, ++k) {
      if (missing[shard_of[k]] <= 0) continue;
      auto& h = holders[shard_of[k]];
      if (h.empty() || h.back() != i) h.push_back(i);
    }
  }
  if (holders.empty()) return;

  k = 0;
  for (std::uint32_t i = 0; i < before.size(); ++i) {
    for (const auto& s : *before[i]) {
      const std::uint32_t shard = shard_of[k++];
      std::int64_t& m = missing[shard];
      if (m <= 0) continue;
      auto& h = holders[shard];
      for (std::uint32_t n = 0; n < nodes.size() && m > 0; ++n) {
        if (std::find(h.begin(), h.end(), n) != h.end()) continue;
        after[n]->push_back(s);
        h.push_back(n);
        --m;
      }
    }
  }
}

std::vector<std::shared_ptr<jobs::Job>> ReplicationPlan::SubJobs(std::shared_ptr<ShardManager> manager) const {
  return shard_key_internal::DiffJobs(Before, After, /*true_copy=*/true, manager);
}

std::string ReplicationPlan::String() const {
  return "Before\n======\n\n" + FormatDistribution(Before, Order) + "\nAfter\n======\n\n" +
         FormatDistribution(After, Order);
}

}  // namespace models
