/*
 * Copies a node's fields to and from its protobuf message and provides the ascending sorts for
 * nodes, shard owners and plain numbers.
 */
#include "dravenite/meta/node_info.h"

#include <algorithm>

#include "dravenite/meta/internal/meta.pb.h"

namespace dravenite::meta {

void NodeInfo::marshal(dinternal::NodeInfo* out) const {
  out->set_id(ID);
  out->set_host(Host);
  out->set_tcphost(TCPHost);
  // This appends to the repeated field, so `out` has to arrive with an empty list for the copy to
  // match.
  for (std::uint64_t id : PendingShardOwners) out->add_pendingshardowners(id);
}

void NodeInfo::unmarshal(const dinternal::NodeInfo& in) {
  ID = in.id();
  Host = in.host();
  TCPHost = in.tcphost();
  PendingShardOwners.assign(in.pendingshardowners().begin(), in.pendingshardowners().end());
}

void SortNodeInfos(NodeInfos& nodes) {
  // `std::sort` is not stable, so nodes that share an ID may end up in any order.
  std::sort(nodes.begin(), nodes.end(),
            [](const NodeInfo& a, const NodeInfo& b) { return a.ID < b.ID; });
}

void SortShardOwners(std::vector<kestrodb::services::meta::ShardOwner>& owners) {
  std::sort(owners.begin(), owners.end(),
            [](const auto& a, const auto& b) { return a.NodeID < b.NodeID; });
}

void SortUint64s(std::vector<std::uint64_t>& values) { std::sort(values.begin(), values.end()); }

}  // namespace dravenite::meta
