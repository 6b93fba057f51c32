// A whole simulated cluster on loopback: its shared State, its meta nodes
// and its data nodes, and its announcement to a console.
//
// Addresses: the cluster takes a loopback network 127.A.B.0/24 of its own
// (random unless given). Meta node i listens on 127.A.B.1 at a free port;
// data node i answers HTTP on 127.A.B.(10+i):8086 and reports the TCP
// address 127.A.B.(10+i):8088, the ports a data node uses, because the
// console derives a data node's HTTP endpoint from its TCP address and the
// port 8086. The first meta node leads; the others redirect changes to it.
//
// Contents at start: the data nodes, a sample database "telegraf" (policy
// "autogen", `replicas` copies, `shard_groups` weekly shard groups, each
// shard `shard_bytes` large) and no users or roles. With `unbalanced` the
// last data node joins after the sample database was placed, so it holds
// no shard and a rebalance has work to do. The sample database also holds
// a few sample series (see sample.h).
//
// Thread safety: Start and Stop from one thread; the accessors and Register
// from any thread while the cluster runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "simcluster/data_node.h"
#include "simcluster/meta_node.h"
#include "simcluster/state.h"

namespace simcluster {

struct ClusterOptions {
  std::uint64_t cluster_id = 0;  // 0: random
  int meta_nodes = 3;
  int data_nodes = 3;
  std::string secret;            // the console's shared secret
  std::string network;           // "127.A.B"; empty: random
  bool unbalanced = true;
  int replicas = 1;
  int shard_groups = 4;
  std::uint64_t shard_bytes = 64 << 20;
  std::string version = "1.0.0-sim";
  bool check_permissions = false;  // see State::set_check_permissions
  bool hold_queries = false;       // see State::set_hold_queries
  std::int64_t max_windows = 10000;  // see State::set_max_windows
  std::chrono::milliseconds first_snapshot_delay{0};  // see MetaNode::set_first_snapshot_delay
};

class Cluster {
 public:
  static base::Result<std::unique_ptr<Cluster>> Start(ClusterOptions options);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  void Stop();

  std::uint64_t id() const { return options_.cluster_id; }
  const std::string& network() const { return options_.network; }
  State& state() { return *state_; }
  MetaNode& meta(std::size_t i) { return *meta_.at(i); }
  DataNode& data(std::size_t i) { return *data_.at(i); }
  std::size_t meta_count() const { return meta_.size(); }
  std::size_t data_count() const { return data_.size(); }

  // Starts one more meta node, a follower, and adds it to the meta data (a
  // node that joins the running cluster); its index is meta_count() - 1.
  base::Result<std::size_t> AddMeta();

  // The JSON body one meta node registers itself with.
  std::string RegistrationBody(std::size_t meta_index) const;
  // Announces every meta node to the console at `console_url` through
  // POST /api/v1/products, each sent from the node's own address (as a real
  // node's announcement comes from its host). A console that cannot be reached or answers 5xx
  // is asked again every `pause` until `give_up` has passed or `cancel`
  // becomes true, and `on_retry` (when set) is told what failed each time;
  // any other answer than 201 is returned as an error at once.
  base::Error Register(const std::string& console_url, std::chrono::milliseconds give_up,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(200),
                       const std::atomic<bool>* cancel = nullptr,
                       const std::function<void(const std::string& failure)>& on_retry = {});

 private:
  explicit Cluster(ClusterOptions options) : options_(std::move(options)) {}
  base::Error start();

  ClusterOptions options_;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<MetaNode>> meta_;
  std::vector<std::unique_ptr<DataNode>> data_;
};

}  // namespace simcluster
