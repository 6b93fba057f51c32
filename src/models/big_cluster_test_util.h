// Test and benchmark helper: a generated cluster placement of any size that
// serves as ShardInterrogator and ShardManager (the manager calls do nothing).
//
// The layout mimics a cluster that grew unevenly: shards of replication
// factor 2 or 3, every tenth one missing a copy, all copies piled on the
// first quarter of the data nodes. The same arguments always give the same
// cluster (std::mt19937_64 is fully specified).
//
// Thread safety: immutable after construction; calls may run on any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "models/shard_interrogator.h"
#include "models/shard_manager.h"

namespace models::testing {

class BigCluster : public ShardInterrogator, public ShardManager {
 public:
  BigCluster(int nodes, int shards) {
    namespace control = dravenite::meta::control;
    std::mt19937_64 rng(42);
    for (int i = 0; i < nodes; ++i) {
      const std::string addr = "data-node-" + std::to_string(i) + ".cluster.internal:8088";
      cluster_.DataNodes.push_back({addr, "", static_cast<std::uint64_t>(i + 1), ""});
    }
    const int crowded = std::max(1, nodes / 4);
    shards_.reserve(static_cast<std::size_t>(shards));
    for (int s = 0; s < shards; ++s) {
      control::Shard sh;
      sh.ID = 1000 + static_cast<std::uint64_t>(s) * 7;
      sh.ReplicaN = 2 + s % 2;
      const int owners = static_cast<int>(sh.ReplicaN) - (s % 10 == 0 ? 1 : 0);
      const int first = static_cast<int>(rng() % crowded);
      for (int o = 0; o < owners; ++o) {
        const int n = (first + o) % crowded;
        sh.Owners.push_back({static_cast<std::uint64_t>(n + 1), cluster_.DataNodes[n].TCPAddr});
      }
      shards_.push_back(std::move(sh));
    }
  }

  base::Result<dravenite::meta::control::Cluster> ShowCluster() override { return cluster_; }
  base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() override { return shards_; }
  base::Error CopyShard(const std::string&, const std::string&, std::uint64_t) override { return {}; }
  base::Result<std::vector<dravenite::meta::control::CopyShardStatus>> CopyShardStatus() override {
    return std::vector<dravenite::meta::control::CopyShardStatus>{};
  }
  base::Error KillCopyShard(const std::string&, const std::string&, std::uint64_t) override { return {}; }
  base::Error RemoveShard(const std::string&, std::uint64_t) override { return {}; }

 private:
  dravenite::meta::control::Cluster cluster_;
  std::vector<dravenite::meta::control::Shard> shards_;
};

}  // namespace models::testing
