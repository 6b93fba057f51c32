// Sort keys of shard copies, shared by the shard plans. Not for use outside
// the models package.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "models/shard_distribution.h"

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

// One task of ShardDistribution::Diff: the shard's numeric ID and the
// source and destination as node numbers of the placement it was planned on.
struct PlannedCopy {
  std::uint64_t shard;
  std::uint32_t source, dest;
};

}  // namespace models::shard_key_internal
