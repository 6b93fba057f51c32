// NodeInfo: one meta or data node of the cluster meta data, and the list
// orders the cluster meta data keeps (nodes by ID, shard owners by node ID,
// pending shard IDs ascending).
//
// Thread safety: plain values; one thread at a time per value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrodb/services/meta/data.h"

namespace dinternal {
class NodeInfo;
}  // namespace dinternal

namespace dravenite::meta {

struct NodeInfo {
  std::uint64_t ID = 0;  // at least 1 for every node created here
  std::string Host;      // HTTP host:port; empty for a data node
  std::string TCPHost;   // TCP host:port
  // Shards the node is about to own: ascending, each once.
  std::vector<std::uint64_t> PendingShardOwners;

  NodeInfo clone() const { return *this; }
  // Fills `out` (ID, Host and TCPHost always written).
  void marshal(dinternal::NodeInfo* out) const;
  // Replaces every field from `in`; absent fields read as 0 or empty. The
  // pending list is taken as received.
  void unmarshal(const dinternal::NodeInfo& in);

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

using NodeInfos = std::vector<NodeInfo>;

// Sorts nodes by ascending ID.
void SortNodeInfos(NodeInfos& nodes);
// Sorts shard owners by ascending node ID.
void SortShardOwners(std::vector<kestrodb::services::meta::ShardOwner>& owners);
// Sorts numbers ascending.
void SortUint64s(std::vector<std::uint64_t>& values);

}  // namespace dravenite::meta
