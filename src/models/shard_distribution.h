// Shard placement: which data node holds copies of which shards.
//
// A ShardDistribution maps a data node's TCP address to the copies it holds
// (ShardInfos). The shard plans build one from the cluster's shard list, derive
// new placements from it and turn the difference between two placements into
// shard-copy tasks (Diff).
//
// Thread safety: plain values; a distribution is built and used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/copy_shard_task.h"

namespace models {

// One shard copy.
struct ShardInfo {
  std::string ID;              // the shard's identifier as decimal text
  double Size = 0;             // unused by the plans; always 0
  std::int64_t DegFreedom = 0; // replication factor minus owners when read
  std::int64_t ReplicaN = 0;   // the shard's replication factor

  friend bool operator==(const ShardInfo&, const ShardInfo&) = default;
};

// The numeric value of a shard ID text: unsigned decimal, or signed decimal
// taken as its 64-bit pattern (so "-1" is 2^64-1). Empty for anything else.
std::optional<std::uint64_t> ParseShardID(std::string_view id);

// An ordered list of copies. The order: ascending DegFreedom, then ascending
// numeric ID (IDs that are not numbers after all numbers, by text). Copies of
// the same shard compare equal.
using ShardInfos = std::vector<ShardInfo>;
bool ShardInfoLess(const ShardInfo& a, const ShardInfo& b);
void SortShardInfos(ShardInfos& infos);

// Shard ID -> addresses of the nodes holding a copy, ascending byte order.
using ShardLocationTable = std::map<std::string, std::vector<std::string>, std::less<>>;

struct ShardDistribution {
  // Node address -> the copies it holds. Iterates in ascending byte order;
  // plans choose their own visiting order (NodeOrder).
  std::map<std::string, ShardInfos, std::less<>> Nodes;

  ShardInfos& operator[](const std::string& node) { return Nodes[node]; }
  bool empty() const { return Nodes.empty(); }
  std::size_t size() const { return Nodes.size(); }

  ShardLocationTable ShardLocations() const;

  // The tasks that bring the copies `other` adds to this placement: for each
  // shard here (in ascending numeric ID order) and each node that holds it in
  // `other` but not here (ascending byte order), one task to that node. Its
  // source is a node that holds the shard here but not in `other` (the
  // n-th such node, in byte order, for the n-th new holder), else the first
  // node holding it here in byte order. Shards only `other` holds, and shards
  // whose ID is not a number, give no task. Tasks have state 0, TrueCopy
  // false and no manager.
  std::vector<CopyShardTask> Diff(const ShardDistribution& other) const;

  friend bool operator==(const ShardDistribution&, const ShardDistribution&) = default;
};

// The order in which a plan visits the nodes of a placement: given the node
// addresses in ascending byte order, returns them in visiting order. Unknown
// or repeated addresses in the result are ignored and left-out ones follow in
// byte order. An empty NodeOrder keeps byte order, which makes plans
// repeatable: planning again after a rebalance moves nothing.
using NodeOrder = std::function<std::vector<std::string>(const std::vector<std::string>& nodes)>;

// The nodes of `d` in the visiting order `order` gives.
std::vector<std::string> VisitOrder(const ShardDistribution& d, const NodeOrder& order);

// A NodeOrder that puts the listed addresses first, in the given order.
NodeOrder FixedNodeOrder(std::vector<std::string> first);

// The text form of a placement for diagnostics: per node in visiting order
// "\t<node>:" then each copy's ID and a blank, then "\n".
std::string FormatDistribution(const ShardDistribution& d, const NodeOrder& order);

}  // namespace models
