/*
 * Turns shard ID text into numbers, sorts shard copies by keys built from those numbers, and
 * derives views of a placement: holders per shard, copy tasks between two placements, node
 * visiting order and a text form. Parsing underlies the sorting, since both key builders call it.
 * Task planning and node ordering run on node numbers in placement_internal, and the code here
 * maps the results back to addresses.
 */
#include "models/shard_distribution.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "models/placement_internal.h"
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
    // Tests before multiplying, so v * 10 + d cannot wrap: with v at 1844674407370955161 a last
    // digit of 5 gives 2^64-1 and passes, while 6 is rejected.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) {
    // Signed text: the magnitude must fit a signed 64-bit number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    // Two's complement negation: "-1" has v = 1 and gives 2^64-1.
    return ~v + 1;
  }
  return v;
}

namespace shard_key_internal {

ShardKey KeyOf(const ShardInfo& s) {
  // The unparsed flag keeps a text that is not a number apart from a real ID 0, as both carry the
  // value 0. The key views s.ID, so s must outlive it unchanged.
  auto v = ParseShardID(s.ID);
  return ShardKey{s.DegFreedom, !v.has_value(), v.value_or(0), s.ID};
}

IDKey IDKeyOf(std::string_view id) {
  auto v = ParseShardID(id);
  return IDKey{!v.has_value(), v.value_or(0), id};
}

}  // namespace shard_key_internal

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
  // Moving an ID out can invalidate the text its key views, so this must follow the sort; from
  // here on just the indexes are read.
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

std::vector<CopyShardTask> ShardDistribution::Diff(const ShardDistribution& other) const {
  placement_internal::Lists to;
  const placement_internal::Placement p = placement_internal::FromDistributions(*this, &other, &to, nullptr);
  const auto copies = placement_internal::Diff(p, p.lists, to);
  std::vector<CopyShardTask> tasks(copies.size());
  for (std::size_t k = 0; k < copies.size(); ++k) {
    // Source and dest index p.nodes, which covers both placements, so a destination may be a node
    // that this one lacks.
    tasks[k].Source = p.nodes[copies[k].source];
    tasks[k].Dest = p.nodes[copies[k].dest];
    tasks[k].ShardID = copies[k].shard;
  }
  return tasks;
}

std::vector<std::string> VisitOrder(const ShardDistribution& d, const NodeOrder& order) {
  std::vector<std::string_view> nodes;
  nodes.reserve(d.Nodes.size());
  for (const auto& n : d.Nodes) nodes.push_back(n.first);
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (std::uint32_t n : placement_internal::Visit(nodes, order)) out.emplace_back(nodes[n]);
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
    // The lookup needs no end check because VisitOrder returns nodes of d and nothing else.
    for (const auto& s : d.Nodes.find(node)->second) {
      out += s.ID;
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace models
