#include "models/placement_internal.h"

#include <algorithm>
#include <deque>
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

// Stable counting sort of `in` by key(x) < buckets.
template <class Key>
std::vector<std::uint32_t> CountingSort(const std::vector<std::uint32_t>& in, std::size_t buckets, Key key) {
  std::vector<std::uint32_t> start(buckets + 1);
  for (std::uint32_t x : in) ++start[key(x) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> out(in.size());
  for (std::uint32_t x : in) out[start[key(x)]++] = x;
  return out;
}

// Each record's DegFreedom as its position among the distinct values, so
// that it can key a counting sort.
std::vector<std::uint32_t> DegFreedomRanks(const Placement& p, std::size_t* distinct) {
  std::vector<std::int64_t> values;
  values.reserve(16);
  std::unordered_map<std::int64_t, std::uint32_t> index;
  for (const Record& r : p.records) {
    if (index.try_emplace(r.deg_freedom, 0).second) values.push_back(r.deg_freedom);
  }
  std::sort(values.begin(), values.end());
  for (std::uint32_t k = 0; k < values.size(); ++k) index[values[k]] = k;
  std::vector<std::uint32_t> out(p.records.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = index[p.records[i].deg_freedom];
  *distinct = values.size();
  return out;
}

// `copies` (record indices) in the ShardInfos order: by DegFreedom, then
// shard, equal copies keeping their order.
std::vector<std::uint32_t> SortCopies(const Placement& p, const std::vector<std::uint32_t>& copies) {
  const auto by_shard =
      CountingSort(copies, p.shards.size(), [&](std::uint32_t r) { return p.rank[p.records[r].shard]; });
  std::size_t distinct = 0;
  const std::vector<std::uint32_t> df = DegFreedomRanks(p, &distinct);
  return CountingSort(by_shard, distinct, [&](std::uint32_t r) { return df[r]; });
}

}  // namespace

Placement FromCluster(const dravenite::meta::control::Cluster& cluster,
                      std::vector<dravenite::meta::control::Shard> shards) {
  Placement p;
  // Number the addresses as they come; renumbered in byte order below. The
  // shards' texts go as they are read, so the addresses met are copied
  // (into a deque, which never moves them).
  std::deque<std::string> texts;
  std::unordered_map<std::string_view, std::uint32_t> index;
  auto node = [&](const std::string& addr) {
    auto it = index.find(addr);
    if (it != index.end()) return it->second;
    const std::string_view own = texts.emplace_back(addr);
    return index.emplace(own, static_cast<std::uint32_t>(texts.size() - 1)).first->second;
  };
  for (const auto& n : cluster.DataNodes) node(n.TCPAddr);

  // One record per shard listed, with its owners' node numbers. Each shard
  // is released once read, so the list shrinks as the working form grows.
  std::vector<std::uint32_t> owners_from{0}, owners;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ids;
  for (auto& s : shards) {
    const auto i = static_cast<std::uint32_t>(p.records.size());
    p.records.push_back({s.ReplicaN - static_cast<std::int64_t>(s.Owners.size()), s.ReplicaN, 0});
    ids.emplace_back(s.ID, i);
    for (const auto& o : s.Owners) owners.push_back(node(o.TCPAddr));
    owners_from.push_back(static_cast<std::uint32_t>(owners.size()));
    s = {};
  }
  std::vector<dravenite::meta::control::Shard>().swap(shards);

  // Number the shards in ascending ID order, which is the plans' order: IDs
  // read from the cluster are numbers whose text is their decimal form. A
  // shard listed twice gets one number.
  std::sort(ids.begin(), ids.end());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k == 0 || ids[k].first != ids[k - 1].first) p.shards.push_back(IDKey{false, ids[k].first, {}});
    p.records[ids[k].second].shard = static_cast<std::uint32_t>(p.shards.size() - 1);
  }
  ids = {};
  p.rank.resize(p.shards.size());
  std::iota(p.rank.begin(), p.rank.end(), 0u);
  p.order = p.rank;

  // Byte order of the addresses.
  std::vector<std::uint32_t> by_addr(texts.size());
  std::iota(by_addr.begin(), by_addr.end(), 0u);
  std::sort(by_addr.begin(), by_addr.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  std::vector<std::uint32_t> number(texts.size());
  p.owned_nodes.reserve(texts.size());
  for (std::uint32_t k = 0; k < by_addr.size(); ++k) {
    number[by_addr[k]] = k;
    p.owned_nodes.emplace_back(texts[by_addr[k]]);
  }
  p.nodes.assign(p.owned_nodes.begin(), p.owned_nodes.end());

  // Each node's list in the ShardInfos order: records in that order, each
  // giving a copy to its owners in turn, keep a node's equal copies in the
  // order they were listed.
  std::vector<std::uint32_t> all(p.records.size());
  std::iota(all.begin(), all.end(), 0u);
  std::vector<std::uint32_t> count(texts.size());
  for (std::uint32_t o : owners) ++count[number[o]];
  p.lists.resize(texts.size());
  for (std::size_t n = 0; n < texts.size(); ++n) p.lists[n].reserve(count[n]);
  for (std::uint32_t r : SortCopies(p, all)) {
    for (std::uint32_t j = owners_from[r]; j < owners_from[r + 1]; ++j) p.lists[number[owners[j]]].push_back(r);
  }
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
  std::vector<std::uint32_t> all;
  std::size_t total = 0;
  for (const auto& l : lists) total += l.size();
  all.reserve(total);
  for (std::uint32_t n : visit) all.insert(all.end(), lists[n].begin(), lists[n].end());
  all = SortCopies(p, all);

  Lists dealt(std::min(visit.size(), all.size()));
  for (auto& l : dealt) l.reserve(all.size() / visit.size() + 1);
  for (std::size_t i = 0; i < all.size(); ++i) dealt[i % visit.size()].push_back(all[i]);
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

std::shared_ptr<const CopyShardJob::Common> JobCommon(const Placement& p, std::shared_ptr<ShardManager> manager) {
  return std::make_shared<const CopyShardJob::Common>(std::vector<std::string>(p.nodes.begin(), p.nodes.end()),
                                                      std::move(manager));
}

std::vector<std::shared_ptr<jobs::Job>> Jobs(const std::vector<PlannedCopy>& copies, bool true_copy,
                                             const std::shared_ptr<const CopyShardJob::Common>& common) {
  std::vector<std::shared_ptr<jobs::Job>> jobs;
  jobs.reserve(copies.size());
  for (const auto& c : copies) {
    jobs.push_back(std::make_shared<CopyShardJob>(common, c.source, c.dest, c.shard, true_copy));
  }
  return jobs;
}

std::vector<std::shared_ptr<jobs::Job>> DiffJobs(const ShardDistribution& from, const ShardDistribution& to,
                                                 bool true_copy, const std::shared_ptr<ShardManager>& manager) {
  Lists to_lists;
  const Placement p = FromDistributions(from, &to, &to_lists, nullptr);
  return Jobs(Diff(p, p.lists, to_lists), true_copy, JobCommon(p, manager));
}

}  // namespace models::placement_internal
