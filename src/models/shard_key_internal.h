// Sort keys of shard copies, shared by the shard plans. Not for use outside
// the models package.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "jobs/job.h"

#include "models/shard_distribution.h"
#include "models/shard_manager.h"

namespace models::shard_key_internal {

// A shard ID in the plans' order: numbers ascending, then texts that are not
// numbers, by text. Views the ID text it was made from.
struct IDKey {
  bool unparsed = false;
  std::uint64_t value = 0;
  std::string_view text;
  friend auto operator<=>(const IDKey&, const IDKey&) = default;
  friend bool operator==(const IDKey&, const IDKey&) = default;
};

// A copy in the ShardInfos order.
struct ShardKey {
  std::int64_t deg_freedom = 0;
  bool unparsed = false;
  std::uint64_t value = 0;
  std::string_view text;
  friend auto operator<=>(const ShardKey&, const ShardKey&) = default;
};

ShardKey KeyOf(const ShardInfo& s);
IDKey IDKeyOf(std::string_view id);

// The tasks ShardDistribution::Diff describes, in its order, as positions in
// `nodes` (every address of both sides, ascending byte order; views into the
// two distributions, valid while they are unchanged).
struct PlannedCopy {
  std::uint64_t shard;
  std::uint32_t source, dest;
};
struct DiffPlan {
  std::vector<std::string_view> nodes;
  std::vector<PlannedCopy> copies;
};
DiffPlan PlanDiff(const ShardDistribution& from, const ShardDistribution& to);

// One job per task of from.Diff(to), each with the given TrueCopy and manager.
std::vector<std::shared_ptr<jobs::Job>> DiffJobs(const ShardDistribution& from, const ShardDistribution& to,
                                                 bool true_copy, const std::shared_ptr<ShardManager>& manager);

}  // namespace models::shard_key_internal
