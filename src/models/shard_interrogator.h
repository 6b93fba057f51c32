// The cluster reads the shard plans need: the cluster's nodes and every shard
// with its owners. The per-cluster client of the cluster service implements
// it; tests use fakes.
//
// Thread safety: implementations may be called from any thread at once.
#pragma once

#include <vector>

#include "base/error.h"
#include "dravenite/meta/control/cluster.h"
#include "dravenite/meta/control/shard.h"

namespace models {

class ShardInterrogator {
 public:
  virtual ~ShardInterrogator() = default;

  // The cluster's data nodes and meta nodes.
  virtual base::Result<dravenite::meta::control::Cluster> ShowCluster() = 0;
  // Every shard with its identifier, replication factor and owners.
  virtual base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() = 0;
};

}  // namespace models
