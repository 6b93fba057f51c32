// Test helper: an in-memory cluster that serves as ShardInterrogator and
// ShardManager, recording every manager call. A started copy shows in the
// running list until the test (or a script) ends it, either landing on the
// destination (the destination becomes an owner) or vanishing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/shard_interrogator.h"
#include "models/shard_manager.h"

namespace models::testing {

namespace control = dravenite::meta::control;

// Only the manager side: a client that cannot list shards.
class FakeManager : public ShardManager {
 public:
  base::Error CopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(fmt::format("CopyShard {} {} {}", source, dest, shard_id));
    if (copy_err) return copy_err;
    control::CopyShardStatus c;
    c.Source = source;
    c.Dest = dest;
    c.ShardID = shard_id;
    running.push_back(c);
    return {};
  }
  base::Result<std::vector<control::CopyShardStatus>> CopyShardStatus() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++status_polls_;
    if (status_err) return base::Fail(status_err);
    auto out = running;
    if (on_poll) on_poll(*this);
    return out;
  }
  base::Error KillCopyShard(const std::string& source, const std::string& dest, std::uint64_t shard_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(fmt::format("KillCopyShard {} {} {}", source, dest, shard_id));
    return {};
  }
  base::Error RemoveShard(const std::string& source, std::uint64_t shard_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(fmt::format("RemoveShard {} {}", source, shard_id));
    return remove_err;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int StatusPolls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_polls_;
  }

  // Set before use (or under the fake's own calls).
  std::vector<control::CopyShardStatus> running;
  base::Error copy_err, status_err, remove_err;
  // Runs after each successful CopyShardStatus answer, under the fake's lock.
  std::function<void(FakeManager&)> on_poll;

 protected:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int status_polls_ = 0;
};

// A whole cluster: nodes, shards with owners, and the manager side.
class FakeCluster : public FakeManager, public ShardInterrogator {
 public:
  base::Result<control::Cluster> ShowCluster() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (show_cluster_err) return base::Fail(show_cluster_err);
    return cluster;
  }
  base::Result<std::vector<control::Shard>> ShowShards() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (show_shards_err) return base::Fail(show_shards_err);
    return shards;
  }

  void AddDataNode(const std::string& addr) { cluster.DataNodes.push_back({addr, addr + "-http", 0, ""}); }
  void AddShard(std::uint64_t id, std::int64_t replica_n, const std::vector<std::string>& owners) {
    control::Shard s;
    s.ID = id;
    s.ReplicaN = replica_n;
    for (const auto& o : owners) s.Owners.push_back({0, o});
    shards.push_back(s);
  }

  // Ends the running copy of the shard: it lands on its destination (which
  // becomes an owner) or vanishes. Call with the fake's lock held (from
  // on_poll) or while no job thread runs.
  void EndCopyLocked(std::uint64_t shard_id, bool landed) {
    auto it = std::find_if(running.begin(), running.end(), [&](const auto& c) { return c.ShardID == shard_id; });
    if (it == running.end()) return;
    if (landed) {
      for (auto& s : shards) {
        if (s.ID == shard_id) s.Owners.push_back({0, it->Dest});
      }
    }
    running.erase(it);
  }

  control::Cluster cluster;
  std::vector<control::Shard> shards;
  base::Error show_cluster_err, show_shards_err;
};

}  // namespace models::testing
