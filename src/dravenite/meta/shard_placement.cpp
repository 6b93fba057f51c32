// Shard placement operations of the cluster meta data.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "dravenite/meta/data.h"
#include "dravenite/meta/errors.h"
#include "kestrodb/errors.h"
#include "kestrodb/services/meta/clock.h"

namespace dravenite::meta {

namespace km = kestrodb::services::meta;

namespace {

base::Error ShardNotFound(std::uint64_t id) {
  return base::Error::New(fmt::format("shard not found for id: {}", id));
}

// Visits databases, policies, groups (deleted ones included) and shards in
// stored order; stops when `fn` returns true and reports whether it did.
template <class D, class Fn>
bool VisitShards(D& data, Fn&& fn) {
  // D is deduced as Data or const Data, so one walk serves both the read-only lookup and the
  // update in place.
  for (auto& db : data.Databases) {
    for (auto& rp : db.RetentionPolicies) {
      for (auto& sg : rp.ShardGroups) {
        for (std::size_t i = 0; i < sg.Shards.size(); ++i) {
          if (fn(db, rp, sg, i)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

// Creates the group that covers the timestamp, or succeeds without a change when one exists. The
// checks come before the ID counters move, so a failed call uses up no IDs. Owners are dealt round
// robin from Index: with 4 nodes, factor 2 and Index 5, k starts at 1 and the two shards get the
// nodes at positions 1, 2 and 3, 0.
base::Error Data::CreateShardGroup(std::string_view database, std::string_view policy,
                                   km::Time timestamp) {
  // This also guards the division and the remainders below, which need n above zero.
  if (DataNodes.empty()) return ErrNoDataNodes;
  auto found = Embedded().RetentionPolicy(database, policy);
  if (!found) return found.error();
  km::RetentionPolicyInfo* rp = *found;
  // The lookup can succeed with a null pointer when the policy is missing, so that case is turned
  // into an error here.
  if (rp == nullptr) return kestrodb::ErrRetentionPolicyNotFound(policy);
  if (rp->ShardGroupByTimestamp(timestamp) != nullptr) return {};

  const std::uint64_t n = DataNodes.size();
  // A factor of 0 (or a nonsensical negative one) counts as 1; one above the
  // number of data nodes as that number.
  std::uint64_t replicas = rp->ReplicaN < 1 ? 1 : static_cast<std::uint64_t>(rp->ReplicaN);
  if (replicas > n) replicas = n;
  // The division rounds down, so 3 nodes with factor 2 make one shard and one node gets none. As
  // replicas is at most n, there is at least one shard.
  const std::uint64_t shard_n = n / replicas;

  km::ShardGroupInfo sg;
  sg.ID = ++MaxShardGroupID;
  // The start is aligned to the group duration rather than to the timestamp: noon with one-day
  // groups gives midnight to midnight.
  sg.StartTime = timestamp.Truncate(rp->ShardGroupDuration);
  sg.EndTime = sg.StartTime.Add(rp->ShardGroupDuration);
  if (sg.EndTime.After(km::Time::FromUnixNano(std::numeric_limits<std::int64_t>::max() - 1))) {
    sg.EndTime = km::Time::MaxUnixNano();
  }
  // k runs on across the shards instead of restarting. Since shard_n * replicas is at most n, no
  // node owns two shards of the new group.
  std::uint64_t k = Index % n;
  for (std::uint64_t s = 0; s < shard_n; ++s) {
    km::ShardInfo shard;
    shard.ID = ++MaxShardID;
    for (std::uint64_t r = 0; r < replicas; ++r, ++k) {
      shard.Owners.push_back(km::ShardOwner{DataNodes[k % n].ID});
    }
    sg.Shards.push_back(std::move(shard));
  }
  rp->ShardGroups.push_back(std::move(sg));
  // Timestamps may arrive out of order, so the new group does not necessarily belong at the end.
  km::SortShardGroups(rp->ShardGroups);
  return {};
}

// Marks the groups that reach past t as truncated. Groups that end at or before t, deleted groups
// and groups already truncated before t are left alone.
void Data::TruncateShardGroups(km::Time t) {
  for (auto& db : Databases) {
    for (auto& rp : db.RetentionPolicies) {
      for (auto& sg : rp.ShardGroups) {
        if (!t.Before(sg.EndTime)) continue;
        if (sg.Deleted()) continue;
        if (sg.Truncated() && sg.TruncatedAt.Before(t)) continue;
        // A group that starts after t is cut at its own start, so the mark does not fall before
        // the group's range.
        sg.TruncatedAt = t.After(sg.StartTime) ? t : sg.StartTime;
      }
    }
  }
}

// Removes the node, then its ownership in every shard group. A shard left without owners gets a
// new one from the nodes that still own shards in the same group. If no shard of the group has an
// owner left, the group is marked deleted instead.
base::Error Data::DeleteDataNode(std::uint64_t id) {
  auto removed = std::erase_if(DataNodes, [&](const NodeInfo& n) { return n.ID == id; });
  if (removed == 0) return ErrNodeNotFound;

  for (auto& db : Databases) {
    for (auto& rp : db.RetentionPolicies) {
      for (auto& sg : rp.ShardGroups) {
        // Counts, for this group alone, how many shards each node owns. The removed node is still
        // included at this point.
        std::map<std::uint64_t, std::int64_t> counts;
        for (const auto& shard : sg.Shards) {
          for (const auto& owner : shard.Owners) ++counts[owner.NodeID];
        }
        std::vector<std::size_t> orphans;
        for (std::size_t i = 0; i < sg.Shards.size(); ++i) {
          auto& owners = sg.Shards[i].Owners;
          auto it = std::find_if(owners.begin(), owners.end(),
                                 [&](const km::ShardOwner& o) { return o.NodeID == id; });
          if (it != owners.end()) owners.erase(it);
          if (owners.empty()) orphans.push_back(i);
        }
        // With every shard orphaned there is no owner in the group to take over. The shards stay
        // in place with empty owner lists.
        if (sg.Shards.empty() || orphans.size() == sg.Shards.size()) {
          sg.DeletedAt = km::Now();
          continue;
        }
        // Some shard still has an owner here, so a candidate remains in the map. The removed node
        // must leave it, or it could be counted as one.
        counts.erase(id);
        for (std::size_t i : orphans) {
          auto owner = km::NewShardOwner(sg.Shards[i], counts);
          if (!owner) return owner.error();
          const std::uint64_t shard_id = sg.Shards[i].ID;
          for (auto& shard : sg.Shards) {
            if (shard.ID == shard_id) {
              shard.Owners.push_back(km::ShardOwner{*owner});
              break;
            }
          }
        }
      }
    }
  }
  return {};
}

// Adding a pair that is already pending succeeds without a second entry. The list is kept sorted,
// so its content does not depend on the order of the calls.
base::Error Data::AddPendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id) {
  NodeInfo* n = DataNode(node_id);
  if (n == nullptr) return base::Error::New(fmt::format("node {} not found", node_id));
  auto& pending = n->PendingShardOwners;
  if (std::find(pending.begin(), pending.end(), shard_id) != pending.end()) return {};
  pending.push_back(shard_id);
  SortUint64s(pending);
  return {};
}

// Unlike the matching add, an unknown node or shard is silently ignored.
void Data::RemovePendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id) {
  for (NodeInfo& n : DataNodes) {
    if (n.ID != node_id) continue;
    auto it = std::find(n.PendingShardOwners.begin(), n.PendingShardOwners.end(), shard_id);
    if (it != n.PendingShardOwners.end()) {
      n.PendingShardOwners.erase(it);
      return;
    }
  }
}

// Fills the result with the shard and the database, policy and group around it. Changes to the
// result do not reach the stored data; they have to go back through UpdateShard.
base::Result<ShardLocationInfo> Data::ShardLocation(std::uint64_t shard_id) const {
  ShardLocationInfo out;
  bool found = VisitShards(*this, [&](const auto& db, const auto& rp, const auto& sg,
                                      std::size_t i) {
    if (sg.Shards[i].ID != shard_id) return false;
    out = ShardLocationInfo{db, rp, sg, sg.Shards[i]};
    return true;
  });
  if (!found) return std::unexpected(ShardNotFound(shard_id));
  return out;
}

// Replaces the stored shard with the same ID as a whole, owners included.
base::Error Data::UpdateShard(const km::ShardInfo& shard) {
  bool found = VisitShards(*this, [&](auto&, auto&, auto& sg, std::size_t i) {
    if (sg.Shards[i].ID != shard.ID) return false;
    sg.Shards[i] = shard;
    return true;
  });
  return found ? base::Error() : ShardNotFound(shard.ID);
}

base::Error Data::AddShardOwner(std::uint64_t shard_id, std::uint64_t node_id) {
  auto loc = ShardLocation(shard_id);
  if (!loc) return loc.error();
  km::ShardInfo shard = std::move(loc->Shard);
  // The owner list holds a node at most once, so a repeated add is a success that changes nothing.
  if (shard.OwnedBy(node_id)) return {};
  shard.Owners.push_back(km::ShardOwner{node_id});
  SortShardOwners(shard.Owners);
  return UpdateShard(shard);
}

base::Error Data::RemoveShardOwner(std::uint64_t shard_id, std::uint64_t node_id) {
  auto loc = ShardLocation(shard_id);
  if (!loc) return loc.error();
  km::ShardInfo shard = std::move(loc->Shard);
  // Past this check the search below is sure to find the owner, which the erase relies on.
  if (!shard.OwnedBy(node_id)) return {};
  auto it = std::find_if(shard.Owners.begin(), shard.Owners.end(),
                         [&](const km::ShardOwner& o) { return o.NodeID == node_id; });
  shard.Owners.erase(it);
  if (base::Error err = UpdateShard(shard)) return err;
  // This must follow the update, because pruning looks at the stored owner list and not at the
  // local copy.
  PruneShard(shard_id);
  return {};
}

// Removes the shard if it has no owners, and its group if that was the last shard. The group is
// erased, not marked deleted as in DeleteDataNode. A group that had no shards to begin with is not
// touched, since the inner loop finds nothing in it.
void Data::PruneShard(std::uint64_t shard_id) {
  for (auto& db : Databases) {
    for (auto& rp : db.RetentionPolicies) {
      for (std::size_t g = 0; g < rp.ShardGroups.size(); ++g) {
        auto& shards = rp.ShardGroups[g].Shards;
        for (std::size_t i = 0; i < shards.size(); ++i) {
          if (shards[i].ID != shard_id || !shards[i].Owners.empty()) continue;
          shards.erase(shards.begin() + static_cast<std::ptrdiff_t>(i));
          if (shards.empty()) {
            rp.ShardGroups.erase(rp.ShardGroups.begin() + static_cast<std::ptrdiff_t>(g));
          }
          // The erases leave the reference and the indexes above stale, so the loops must not go
          // on.
          return;
        }
      }
    }
  }
}

}  // namespace dravenite::meta
