/*
 * Builds a simulated cluster in memory and on loopback sockets, and announces it to a console.
 * Cluster::Start draws or takes a network, then start() creates one shared State, brings up the
 * meta nodes and data nodes on it, and records them in the meta data once their addresses are
 * known. A failed attempt is stopped before another network is drawn. Afterwards AddMeta can add a
 * follower and Register posts one body per meta node, with the node IDs read from the State's
 * snapshot.
 */
#include "simcluster/cluster.h"

#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client/exchange.h"

namespace simcluster {

namespace {

// The second number starts at 16 and the third at 1, so a drawn network such as 127.20.5 never
// contains the usual 127.0.0.1.
std::string RandomNetwork(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> a(16, 250), b(1, 250);
  return fmt::format("127.{}.{}", a(rng), b(rng));
}

}  // namespace

base::Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterOptions options) {
  std::mt19937_64 rng(std::random_device{}());
  // The range starts at 1 because 0 means "not chosen".
  if (options.cluster_id == 0) options.cluster_id = std::uniform_int_distribution<std::uint64_t>(1, 1u << 30)(rng);
  if (options.meta_nodes < 1) return base::Fail("a cluster needs at least one meta node");
  if (options.data_nodes < 1) return base::Fail("a cluster needs at least one data node");
  // Remembered before the loop, since the first draw fills options.network and a later attempt
  // would otherwise take it for a network the caller gave.
  const bool pick = options.network.empty();
  // A network another cluster on this machine already uses fails to bind
  // port 8086; a random one is then drawn again.
  for (int attempt = 0;; ++attempt) {
    if (pick) options.network = RandomNetwork(rng);
    std::unique_ptr<Cluster> c(new Cluster(options));
    base::Error err = c->start();
    if (!err) return c;
    c->Stop();
    // A given network gets one attempt. A random one is redrawn after any start error, for
    // attempts 0 to 20, so 21 at most.
    if (!pick || attempt >= 20) return base::Fail(err);
  }
}

Cluster::~Cluster() { Stop(); }

base::Error Cluster::start() {
  state_ = std::make_shared<State>(options_.cluster_id);
  state_->set_check_permissions(options_.check_permissions);
  state_->set_hold_queries(options_.hold_queries);
  state_->set_max_windows(options_.max_windows);
  const std::string& net = options_.network;
  for (int i = 0; i < options_.meta_nodes; ++i) {
    auto node = std::make_unique<MetaNode>(state_, options_.secret);
    node->set_first_snapshot_delay(options_.first_snapshot_delay);
    // Port 0 lets the system choose, which is how several meta nodes share the address ending in
    // .1. A node enters meta_ after it has started, so Stop does not meet one that failed.
    if (base::Error err = node->Start(net + ".1:0")) return err;
    meta_.push_back(std::move(node));
  }
  for (int i = 0; i < options_.data_nodes; ++i) {
    auto node = std::make_unique<DataNode>(state_, options_.secret);
    if (base::Error err = node->Start(fmt::format("{}.{}:8086", net, 10 + i))) return err;
    data_.push_back(std::move(node));
  }
  // The addresses hold the chosen ports, so this has to follow the Start calls.
  for (auto& m : meta_) {
    (void)state_->AddMetaNode(m->addr(), m->addr());
    if (m != meta_.front()) m->set_leader(meta_.front()->url());
  }
  auto join = [&](std::size_t i) {
    data_[i]->set_id(state_->AddDataNode(data_[i]->addr(), fmt::format("{}.{}:8088", net, 10 + i)));
  };
  // With three data nodes and `unbalanced`, two join before the sample shards are placed and the
  // third after. A single node joins first regardless, or the shards would have no node to go to.
  const std::size_t before = options_.unbalanced && data_.size() > 1 ? data_.size() - 1 : data_.size();
  for (std::size_t i = 0; i < before; ++i) join(i);
  if (options_.shard_groups > 0) {
    if (base::Error err = state_->SeedDatabase("telegraf", "autogen", options_.replicas, options_.shard_groups,
                                               options_.shard_bytes))
      return err;
  }
  for (std::size_t i = before; i < data_.size(); ++i) join(i);
  return {};
}

base::Result<std::size_t> Cluster::AddMeta() {
  auto node = std::make_unique<MetaNode>(state_, options_.secret);
  node->set_first_snapshot_delay(options_.first_snapshot_delay);
  if (base::Error err = node->Start(options_.network + ".1:0")) return base::Fail(err);
  // The follower learns its leader before the meta data lists it. If its start fails, meta_ and
  // the meta data are unchanged.
  node->set_leader(meta_.front()->url());
  (void)state_->AddMetaNode(node->addr(), node->addr());
  meta_.push_back(std::move(node));
  return meta_.size() - 1;
}

void Cluster::Stop() {
  // state_ is null if start() never ran. The destructor calls Stop again after an explicit one, so
  // the nodes' own Stop has to bear being repeated.
  if (state_) state_->Stop();
  for (auto& m : meta_) m->Stop();
  for (auto& d : data_) d->Stop();
}

std::string Cluster::RegistrationBody(std::size_t meta_index) const {
  // An index out of range throws std::out_of_range. The node's ID is found by its address and
  // stays 0 if the snapshot does not list it.
  const auto& m = *meta_.at(meta_index);
  std::uint64_t node_id = 0;
  for (const auto& n : state_->Snapshot().MetaNodes) {
    if (n.Host == m.addr()) node_id = n.ID;
  }
  return nlohmann::ordered_json{{"cluster_id", std::to_string(options_.cluster_id)},
                                {"node_id", std::to_string(node_id)},
                                {"host", m.url()},
                                {"name", "meta"},
                                {"version", options_.version}}
      .dump();
}

base::Error Cluster::Register(const std::string& console_url, std::chrono::milliseconds give_up,
                              std::chrono::milliseconds pause, const std::atomic<bool>* cancel,
                              const std::function<void(const std::string& failure)>& on_retry) {
  // One deadline covers all meta nodes, so time spent waiting on the first is lost to the others.
  // An error leaves the nodes already announced as they are.
  const auto deadline = std::chrono::steady_clock::now() + give_up;
  for (std::size_t i = 0; i < meta_.size(); ++i) {
    http::client::Request req;
    req.method = "POST";
    req.url = console_url + "/api/v1/products";
    req.content_type = "application/json";
    req.body = RegistrationBody(i);
    const std::string& from = meta_[i]->addr();
    req.source_address = from.substr(0, from.rfind(':'));
    req.timeout = 10 * base::kSecond;
    req.cancel = cancel;
    for (;;) {
      auto reply = http::client::Send(req);
      if (reply && reply->status == 201) break;
      // Any other answer below 500 ends the call, a 200 included. No reply, or a 5xx, goes on to
      // the checks below.
      if (reply && reply->status < 500)
        return base::Error::New(fmt::format("the console refused {}: {} {}", meta_[i]->url(), reply->status_text,
                                            reply->body));
      if (cancel != nullptr && cancel->load()) return base::Error::New("registration canceled");
      // Looked at after a failed try, so the node being announced gets at least one request even
      // when the deadline has passed.
      if (std::chrono::steady_clock::now() >= deadline)
        return base::Error::New(fmt::format("the console at {} did not answer: {}", console_url,
                                            reply ? reply->status_text : reply.error().Text()));
      if (on_retry) {
        // An answer's first 300 bytes say enough of it.
        on_retry(reply ? fmt::format("{}: {}", reply->status_text, reply->body.substr(0, 300)) : reply.error().Text());
      }
      std::this_thread::sleep_for(pause);
    }
  }
  return {};
}

}  // namespace simcluster
