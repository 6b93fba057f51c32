// The cluster operations a shard-copy task needs: start, list, stop shard
// copies and remove a shard's copy from a data node. The per-cluster client
// of the cluster service implements it (it serves as ShardInterrogator too);
// tests use fakes.
//
// Thread safety: implementations may be called from any thread at once (the
// job runner and the threads that render the job list share one manager).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "dravenite/meta/control/copy_shard_status.h"

namespace models {

class ShardManager {
 public:
  virtual ~ShardManager() = default;

  // Asks the cluster to copy the shard from the data node at `source` to the
  // one at `dest` (TCP addresses).
  virtual base::Error CopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) = 0;
  // The copies the cluster is running now.
  virtual base::Result<std::vector<dravenite::meta::control::CopyShardStatus>> CopyShardStatus() = 0;
  // Asks the cluster to stop a running copy.
  virtual base::Error KillCopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) = 0;
  // Asks the cluster to delete the shard's copy on the data node at `source`.
  virtual base::Error RemoveShard(const std::string& source, std::uint64_t shard_id) = 0;
};

}  // namespace models
