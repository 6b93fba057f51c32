#include "models/placement_internal.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

#include "models/copy_shard_job.h"

namespace models::placement_internal {

using shard_key_internal::IDKey;
using shard_key_internal::PlannedCopy;

void Placement::Rank() {
  order.resize(shards.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return shards[a] < shards[b]; });
  rank.resize(shards.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
}

namespace {

// A copy's place in the ShardInfos order; `seq` keeps equal copies in the
// order they were collected.
struct SortKey {
  std::int64_t deg_freedom;
  std::uint32_t rank;
  std::uint32_t seq;
  friend bool operator<(const SortKey& a, const SortKey& b) {
    if (a.deg_freedom != b.deg_freedom) return a.deg_freedom < b.deg_freedom;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.seq < b.seq;
  }
};

SortKey KeyOf(const Placement& p, std::uint32_t record, std::uint32_t seq) {
  return {p.records[record].deg_freedom, p.rank[p.records[record].shard], seq};
}

}  // namespace

void Placement::SortLists() {
  std::vector<std::pair<SortKey, std::uint32_t>> keyed;
  for (auto& list : lists) {
    keyed.clear();
    for (std::uint32_t i = 0; i < list.size(); ++i) keyed.emplace_back(KeyOf(*this, list[i], i), list[i]);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::uint32_t i = 0; i < list.size(); ++i) list[i] = keyed[i].second;
  }
}

Placement FromCluster(const dravenite::meta::control::Cluster& cluster,
                      const std::vector<dravenite::meta::control::Shard>& shards) {
  Placement p;
  // Number the addresses as they come; renumbered in byte order below.
  std::unordered_map<std::string_view, std::uint32_t> index;
  Lists lists;
  auto node = [&](std::string_view addr) {
    auto [it, fresh] = index.try_emplace(addr, static_cast<std::uint32_t>(p.nodes.size()));
    if (fresh) {
      p.nodes.push_back(addr);
      lists.emplace_back();
    }
    return it->second;
  };
  for (const auto& n : cluster.DataNodes) node(n.TCPAddr);

  std::unordered_map<std::uint64_t, std::uint32_t> shard_of;
  shard_of.reserve(shards.size());
  p.records.reserve(shards.size());
  for (const auto& s : shards) {
    auto [it, fresh] = shard_of.try_emplace(s.ID, static_cast<std::uint32_t>(p.shards.size()));
    // IDs read from the cluster are numbers; their text is their decimal
    // form, so the value alone orders and tells them apart.
    if (fresh) p.shards.push_back(IDKey{false, s.ID, {}});
    const auto record = static_cast<std::uint32_t>(p.records.size());
    p.records.push_back({s.ReplicaN - static_cast<std::int64_t>(s.Owners.size()), s.ReplicaN, it->second});
    for (const auto& o : s.Owners) lists[node(o.TCPAddr)].push_back(record);
  }

  // Byte order of the addresses.
  std::vector<std::uint32_t> by_addr(p.nodes.size());
  std::iota(by_addr.begin(), by_addr.end(), 0u);
  std::sort(by_addr.begin(), by_addr.end(), [&](std::uint32_t a, std::uint32_t b) { return p.nodes[a] < p.nodes[b]; });
  p.owned_nodes.reserve(p.nodes.size());
  p.lists.resize(p.nodes.size());
  for (std::size_t k = 0; k < by_addr.size(); ++k) {
    p.owned_nodes.emplace_back(p.nodes[by_addr[k]]);
    p.lists[k] = std::move(lists[by_addr[k]]);
  }
  for (std::size_t k = 0; k < by_addr.size(); ++k) p.nodes[k] = p.owned_nodes[k];
  p.Rank();
  p.SortLists();
  return p;
}

Placement FromDistributions(const ShardDistribution& from, const ShardDistribution* to, Lists* to_lists,
                            std::vector<const ShardInfo*>* origins) {
  Placement p;
  p.nodes.reserve(from.Nodes.size() + (to ? to->Nodes.size() : 0));
  for (const auto& n : from.Nodes) p.nodes.push_back(n.first);
  if (to) {
    for (const auto& n : to->Nodes) p.nodes.push_back(n.first);
    std::inplace_merge(p.nodes.begin(), p.nodes.begin() + static_cast<std::ptrdiff_t>(from.Nodes.size()),
                       p.nodes.end());
    p.nodes.erase(std::unique(p.nodes.begin(), p.nodes.end()), p.nodes.end());
  }

  std::unordered_map<std::string_view, std::uint32_t> shard_of;
  auto read = [&](const ShardDistribution& d, Lists& lists) {
    lists.resize(p.nodes.size());
    for (const auto& [addr, infos] : d.Nodes) {
      const auto n = std::lower_bound(p.nodes.begin(), p.nodes.end(), std::string_view(addr)) - p.nodes.begin();
      auto& list = lists[static_cast<std::size_t>(n)];
      list.reserve(infos.size());
      for (const auto& s : infos) {
        auto [it, fresh] = shard_of.try_emplace(s.ID, static_cast<std::uint32_t>(p.shards.size()));
        if (fresh) p.shards.push_back(shard_key_internal::IDKeyOf(s.ID));
        list.push_back(static_cast<std::uint32_t>(p.records.size()));
        p.records.push_back({s.DegFreedom, s.ReplicaN, it->second});
        if (origins) origins->push_back(&s);
      }
    }
  };
  read(from, p.lists);
  if (to) read(*to, *to_lists);
  p.Rank();
  return p;
}

std::vector<std::uint32_t> Visit(const std::vector<std::string_view>& nodes, const NodeOrder& order) {
  std::vector<std::uint32_t> out(nodes.size());
  std::iota(out.begin(), out.end(), 0u);
  if (!order) return out;
  const std::vector<std::string> wanted = order(std::vector<std::string>(nodes.begin(), nodes.end()));
  std::vector<bool> seen(nodes.size());
  out.clear();
  for (const auto& name : wanted) {
    auto it = std::lower_bound(nodes.begin(), nodes.end(), std::string_view(name));
    if (it == nodes.end() || *it != name) continue;
    const auto n = static_cast<std::uint32_t>(it - nodes.begin());
    if (seen[n]) continue;
    seen[n] = true;
    out.push_back(n);
  }
  for (std::uint32_t n = 0; n < nodes.size(); ++n) {
    if (!seen[n]) out.push_back(n);
  }
  return out;
}

Lists RestoreRFs(const Placement& p, const Lists& lists, const std::vector<std::uint32_t>& visit) {
  Lists gained(p.nodes.size());
  // The copies each shard still misses: the factor of its first copy met in
  // visiting order, less all its copies.
  std::vector<std::int64_t> missing(p.shards.size());
  std::vector<bool> seen(p.shards.size());
  for (std::uint32_t n : visit) {
    for (std::uint32_t r : lists[n]) {
      const Record& rec = p.records[r];
      if (!seen[rec.shard]) {
        seen[rec.shard] = true;
        missing[rec.shard] = rec.replica_n;
      }
      --missing[rec.shard];
    }
  }

  // The holders (visiting positions) of each shard that misses copies.
  constexpr std::uint32_t kNone = ~0u;
  std::vector<std::uint32_t> slot(p.shards.size(), kNone);
  std::vector<std::vector<std::uint32_t>> holders;
  for (std::uint32_t pos = 0; pos < visit.size(); ++pos) {
    for (std::uint32_t r : lists[visit[pos]]) {
      const std::uint32_t shard = p.records[r].shard;
      if (missing[shard] <= 0) continue;
      if (slot[shard] == kNone) {
        slot[shard] = static_cast<std::uint32_t>(holders.size());
        holders.emplace_back();
      }
      auto& h = holders[slot[shard]];
      if (h.empty() || h.back() != pos) h.push_back(pos);
    }
  }
  if (holders.empty()) return gained;

  // Each copy of such a shard, in visiting order, is given to the first
  // nodes without one until none is missing.
  for (std::uint32_t pos = 0; pos < visit.size(); ++pos) {
    for (std::uint32_t r : lists[visit[pos]]) {
      const std::uint32_t shard = p.records[r].shard;
      std::int64_t& m = missing[shard];
      if (m <= 0) continue;
      auto& h = holders[slot[shard]];
      for (std::uint32_t n = 0; n < visit.size() && m > 0; ++n) {
        if (std::find(h.begin(), h.end(), n) != h.end()) continue;
        gained[visit[n]].push_back(r);
        h.push_back(n);
        --m;
      }
    }
  }
  return gained;
}

Lists Deal(const Placement& p, const Lists& lists, const std::vector<std::uint32_t>& visit) {
  if (visit.empty()) return {};
  std::size_t total = 0;
  for (const auto& l : lists) total += l.size();
  std::vector<std::pair<SortKey, std::uint32_t>> all;
  all.reserve(total);
  for (std::uint32_t n : visit) {
    for (std::uint32_t r : lists[n]) all.emplace_back(KeyOf(p, r, static_cast<std::uint32_t>(all.size())), r);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Lists dealt(std::min(visit.size(), all.size()));
  for (auto& l : dealt) l.reserve(all.size() / visit.size() + 1);
  for (std::size_t i = 0; i < all.size(); ++i) dealt[i % visit.size()].push_back(all[i].second);
  return dealt;
}

namespace {

// For each shard, the distinct nodes holding it, ascending: the nodes of
// shard s are node[start[s]] up to node[end[s]].
struct Holders {
  std::vector<std::uint32_t> start, end, node;

  Holders(const Placement& p, const Lists& lists) : start(p.shards.size() + 1), end(p.shards.size()) {
    std::size_t total = 0;
    for (const auto& l : lists) {
      total += l.size();
      for (std::uint32_t r : l) ++start[p.records[r].shard + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::copy(start.begin(), start.end() - 1, end.begin());
    node.resize(total);
    // Nodes come in ascending order; a node holding two copies counts once.
    for (std::uint32_t n = 0; n < lists.size(); ++n) {
      for (std::uint32_t r : lists[n]) {
        const std::uint32_t s = p.records[r].shard;
        if (end[s] > start[s] && node[end[s] - 1] == n) continue;
        node[end[s]++] = n;
      }
    }
  }
  const std::uint32_t* begin(std::uint32_t s) const { return node.data() + start[s]; }
  const std::uint32_t* finish(std::uint32_t s) const { return node.data() + end[s]; }
};

}  // namespace

std::vector<PlannedCopy> Diff(const Placement& p, const Lists& from, const Lists& to) {
  const Holders here(p, from), there(p, to);
  std::vector<PlannedCopy> planned;
  std::vector<std::uint32_t> added, dropped;
  for (std::uint32_t s : p.order) {
    if (p.shards[s].unparsed) continue;  // no task can name this shard
    const std::uint32_t *h = here.begin(s), *h_end = here.finish(s);
    if (h == h_end) continue;  // only `to` holds it
    added.clear();
    std::set_difference(there.begin(s), there.finish(s), h, h_end, std::back_inserter(added));
    if (added.empty()) continue;
    // Nodes that give the shard up: a move from one of them leaves the
    // placement as planned, while a move from a node that keeps the shard
    // would take it away from there.
    dropped.clear();
    std::set_difference(h, h_end, there.begin(s), there.finish(s), std::back_inserter(dropped));
    for (std::size_t n = 0; n < added.size(); ++n) {
      planned.push_back({p.shards[s].value, n < dropped.size() ? dropped[n] : *h, added[n]});
    }
  }
  return planned;
}

std::vector<std::shared_ptr<jobs::Job>> Jobs(const Placement& p, const std::vector<PlannedCopy>& copies,
                                             bool true_copy, const std::shared_ptr<ShardManager>& manager) {
  std::vector<std::shared_ptr<jobs::Job>> jobs;
  jobs.reserve(copies.size());
  for (const auto& c : copies) {
    CopyShardTask task;
    task.Source = p.nodes[c.source];
    task.Dest = p.nodes[c.dest];
    task.ShardID = c.shard;
    task.TrueCopy = true_copy;
    task.Client = manager;
    jobs.push_back(std::make_shared<CopyShardJob>(std::move(task)));
  }
  return jobs;
}

std::vector<std::shared_ptr<jobs::Job>> DiffJobs(const ShardDistribution& from, const ShardDistribution& to,
                                                 bool true_copy, const std::shared_ptr<ShardManager>& manager) {
  Lists to_lists;
  const Placement p = FromDistributions(from, &to, &to_lists, nullptr);
  return Jobs(p, Diff(p, p.lists, to_lists), true_copy, manager);
}

}  // namespace models::placement_internal
