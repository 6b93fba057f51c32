// The cluster record of the cluster control API: the data nodes and meta
// nodes a cluster's meta node reports on "/show-cluster".
//
// Thread safety: plain records; distinct values may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dravenite::meta::control {

// A data node. JSON: "tcpAddr", "httpAddr", "id" (a number), "status" (left
// out when empty).
struct DataNode {
  std::string TCPAddr{};   // host:port of the node's TCP service
  std::string HTTPAddr{};  // host:port of the node's HTTP service
  std::uint64_t ID = 0;
  std::string Status{};

  friend bool operator==(const DataNode&, const DataNode&) = default;
};

// A node known only by its address. JSON: "addr".
struct Node {
  std::string Addr;

  friend bool operator==(const Node&, const Node&) = default;
};

// JSON: "data" (the data nodes) and "meta" (the meta nodes, address only).
struct Cluster {
  std::vector<DataNode> DataNodes;
  std::vector<Node> MetaNodes;

  friend bool operator==(const Cluster&, const Cluster&) = default;
};

}  // namespace dravenite::meta::control
