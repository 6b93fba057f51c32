#include "models/shard_distribution.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "models/copy_shard_job.h"
#include "models/shard_key_internal.h"

namespace models {

std::optional<std::uint64_t> ParseShardID(std::string_view id) {
  bool negative = false;
  std::string_view digits = id;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) {
    // Signed text: the magnitude must fit a signed 64-bit number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return ~v + 1;
  }
  return v;
}

namespace shard_key_internal {

ShardKey KeyOf(const ShardInfo& s) {
  auto v = ParseShardID(s.ID);
  return ShardKey{s.DegFreedom, !v.has_value(), v.value_or(0), s.ID};
}

IDKey IDKeyOf(std::string_view id) {
  auto v = ParseShardID(id);
  return IDKey{!v.has_value(), v.value_or(0), id};
}

}  // namespace shard_key_internal

using shard_key_internal::IDKey;
using shard_key_internal::IDKeyOf;
using shard_key_internal::KeyOf;

bool ShardInfoLess(const ShardInfo& a, const ShardInfo& b) { return KeyOf(a) < KeyOf(b); }

void SortShardInfos(ShardInfos& infos) {
  // Parse each ID once rather than at every comparison.
  std::vector<std::pair<shard_key_internal::ShardKey, std::size_t>> keys;
  keys.reserve(infos.size());
  for (std::size_t i = 0; i < infos.size(); ++i) keys.emplace_back(KeyOf(infos[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ShardInfos sorted;
  sorted.reserve(infos.size());
  for (const auto& k : keys) sorted.push_back(std::move(infos[k.second]));
  infos = std::move(sorted);
}

ShardLocationTable ShardDistribution::ShardLocations() const {
  ShardLocationTable table;
  // Nodes iterate in byte order, so each list comes out sorted; a node holding
  // two copies of one shard is listed once.
  for (const auto& [node, infos] : Nodes) {
    for (const auto& s : infos) {
      auto& holders = table[s.ID];
      if (holders.empty() || holders.back() != node) holders.push_back(node);
    }
  }
  return table;
}

namespace {

// One copy of a shard on a node, by node index; node indices follow byte
// order of the addresses.
struct Placed {
  IDKey id;
  std::uint32_t node;
  friend bool operator<(const Placed& a, const Placed& b) { return std::tie(a.id, a.node) < std::tie(b.id, b.node); }
};

std::vector<Placed> Flatten(const ShardDistribution& d, const std::vector<std::string_view>& nodes) {
  std::vector<Placed> out;
  std::size_t total = 0;
  for (const auto& [node, infos] : d.Nodes) total += infos.size();
  out.reserve(total);
  for (const auto& [node, infos] : d.Nodes) {
    auto idx = static_cast<std::uint32_t>(std::lower_bound(nodes.begin(), nodes.end(), std::string_view(node)) - nodes.begin());
    for (const auto& s : infos) out.push_back({IDKeyOf(s.ID), idx});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Placed& a, const Placed& b) { return a.id == b.id && a.node == b.node; }),
            out.end());
  return out;
}

}  // namespace

namespace shard_key_internal {

DiffPlan PlanDiff(const ShardDistribution& from, const ShardDistribution& to) {
  // Every address of either side, in byte order.
  DiffPlan plan;
  std::vector<std::string_view>& nodes = plan.nodes;
  nodes.reserve(from.Nodes.size() + to.Nodes.size());
  for (const auto& n : from.Nodes) nodes.push_back(n.first);
  for (const auto& n : to.Nodes) nodes.push_back(n.first);
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

  const std::vector<Placed> here = Flatten(from, nodes);
  const std::vector<Placed> there = Flatten(to, nodes);

  std::vector<PlannedCopy>& planned = plan.copies;
  std::vector<std::uint32_t> holders, later, added, dropped;
  std::size_t j = 0;
  for (std::size_t i = 0; i < here.size();) {
    const IDKey& id = here[i].id;
    holders.clear();
    for (; i < here.size() && here[i].id == id; ++i) holders.push_back(here[i].node);
    while (j < there.size() && there[j].id < id) ++j;
    later.clear();
    for (; j < there.size() && there[j].id == id; ++j) later.push_back(there[j].node);
    if (id.unparsed) continue;  // no task can name this shard
    // Both lists are sorted by node index, i.e. by address.
    added.clear();
    std::set_difference(later.begin(), later.end(), holders.begin(), holders.end(), std::back_inserter(added));
    if (added.empty()) continue;
    // Nodes that give the shard up: a move from one of them leaves the
    // placement as planned, while a move from a node that keeps the shard
    // would take it away from there.
    dropped.clear();
    std::set_difference(holders.begin(), holders.end(), later.begin(), later.end(), std::back_inserter(dropped));
    for (std::size_t n = 0; n < added.size(); ++n) {
      planned.push_back({id.value, n < dropped.size() ? dropped[n] : holders.front(), added[n]});
    }
  }

  return plan;
}

std::vector<std::shared_ptr<jobs::Job>> DiffJobs(const ShardDistribution& from, const ShardDistribution& to,
                                                 bool true_copy, const std::shared_ptr<ShardManager>& manager) {
  const DiffPlan plan = PlanDiff(from, to);
  std::vector<std::shared_ptr<jobs::Job>> jobs;
  jobs.reserve(plan.copies.size());
  for (const auto& c : plan.copies) {
    CopyShardTask task;
    task.Source = plan.nodes[c.source];
    task.Dest = plan.nodes[c.dest];
    task.ShardID = c.shard;
    task.TrueCopy = true_copy;
    task.Client = manager;
    jobs.push_back(std::make_shared<CopyShardJob>(std::move(task)));
  }
  return jobs;
}

}  // namespace shard_key_internal

std::vector<CopyShardTask> ShardDistribution::Diff(const ShardDistribution& other) const {
  const shard_key_internal::DiffPlan plan = shard_key_internal::PlanDiff(*this, other);
  std::vector<CopyShardTask> tasks(plan.copies.size());
  for (std::size_t k = 0; k < plan.copies.size(); ++k) {
    tasks[k].Source = plan.nodes[plan.copies[k].source];
    tasks[k].Dest = plan.nodes[plan.copies[k].dest];
    tasks[k].ShardID = plan.copies[k].shard;
  }
  return tasks;
}

std::vector<std::string> VisitOrder(const ShardDistribution& d, const NodeOrder& order) {
  std::vector<std::string> nodes;
  nodes.reserve(d.Nodes.size());
  for (const auto& n : d.Nodes) nodes.push_back(n.first);
  if (!order) return nodes;
  std::vector<std::string> wanted = order(nodes);
  std::vector<std::string> out;
  out.reserve(nodes.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& n : wanted) {
    if (d.Nodes.contains(n) && seen.insert(d.Nodes.find(n)->first).second) out.push_back(n);
  }
  for (const auto& n : nodes) {
    if (!seen.contains(n)) out.push_back(n);
  }
  return out;
}

NodeOrder FixedNodeOrder(std::vector<std::string> first) {
  return [first = std::move(first)](const std::vector<std::string>&) { return first; };
}

std::string FormatDistribution(const ShardDistribution& d, const NodeOrder& order) {
  std::string out;
  for (const auto& node : VisitOrder(d, order)) {
    out += '\t';
    out += node;
    out += ':';
    for (const auto& s : d.Nodes.find(node)->second) {
      out += s.ID;
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace models
