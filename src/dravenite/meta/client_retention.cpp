/*
 * Manages retention policies, shard groups, shards, continuous queries and subscriptions. Reads
 * come from one cached snapshot per call, and what they return either shares that snapshot or is
 * copied out of it. Changes are sent as commands through retryUntilExec; the create calls for
 * policies and shard groups look in the cache first and read the result back from it afterwards.
 * Most other changes go out unchecked, and the meta service decides whether the names exist.
 */
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "dravenite/meta/client.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/errors.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/services/meta/errors.h"

namespace dravenite::meta {
namespace {

namespace kmeta = kestrodb::services::meta;

// Both are reported after a create command that succeeded, when the policy or the group is missing
// from the cache read that follows.
const base::Error kErrPolicyDeleted = base::Error::New("retention policy deleted after shard group created");
const base::Error kErrGroupDeleted = base::Error::New("shard group deleted after shard group created");

// Zero is exempt from the minimum.
bool DurationTooLow(base::Duration d) { return d != 0 && d < kmeta::kMinRetentionPolicyDuration; }

}  // namespace

// Has three outcomes: an error for an unknown database, a null pointer without an error for an
// unknown policy, and otherwise the policy. Callers must test both the result and the pointer.
base::Result<std::shared_ptr<const kmeta::RetentionPolicyInfo>> Client::RetentionPolicy(
    std::string_view database, std::string_view name) const {
  auto snap = Snapshot();
  const kmeta::DatabaseInfo* db = nullptr;
  for (const auto& d : snap->Databases) {
    if (d.Name == database) {
      db = &d;
      break;
    }
  }
  if (db == nullptr) return base::Fail(kestrodb::ErrDatabaseNotFound(database));
  const kmeta::RetentionPolicyInfo* rp = db->RetentionPolicy(name);
  if (rp == nullptr) return nullptr;
  // Points at the policy but owns the whole snapshot, so the record lives as long as the caller
  // holds it.
  return std::shared_ptr<const kmeta::RetentionPolicyInfo>(snap, rp);
}

base::Result<std::shared_ptr<const kmeta::RetentionPolicyInfo>> Client::CreateRetentionPolicy(
    std::string_view database, const kmeta::RetentionPolicyInfo& spec) {
  // An existing policy is returned as it is, even if its duration or replica count differs from
  // spec; CreateDatabaseWithRetentionPolicy reports a conflict there. As this comes before the
  // duration check, a too short duration goes unnoticed for an existing name. An unknown database
  // falls through to the command.
  if (auto rp = RetentionPolicy(database, spec.Name); rp && *rp) return rp;
  if (DurationTooLow(spec.Duration)) return base::Fail(kmeta::ErrRetentionPolicyDurationTooLow);
  auto bytes = spec.MarshalBinary();
  if (!bytes) return base::Fail(bytes.error());
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateRetentionPolicyCommand);
  auto* c = cmd.MutableExtension(dinternal::CreateRetentionPolicyCommand::command);
  c->set_database(std::string(database));
  c->set_retentionpolicy(*bytes);
  if (auto err = retryUntilExec(cmd)) return base::Fail(err);
  // Null without an error if the policy has been dropped again in the meantime.
  return RetentionPolicy(database, spec.Name);
}

// Does not look at the cache first: whether the policy exists is for the meta service to say.
base::Error Client::DropRetentionPolicy(std::string_view database, std::string_view name) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DropRetentionPolicyCommand);
  auto* c = cmd.MutableExtension(dinternal::DropRetentionPolicyCommand::command);
  c->set_database(std::string(database));
  c->set_name(std::string(name));
  return retryUntilExec(cmd);
}

base::Error Client::SetDefaultRetentionPolicy(std::string_view database, std::string_view name) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::SetDefaultRetentionPolicyCommand);
  auto* c = cmd.MutableExtension(dinternal::SetDefaultRetentionPolicyCommand::command);
  c->set_database(std::string(database));
  c->set_name(std::string(name));
  return retryUntilExec(cmd);
}

base::Error Client::UpdateRetentionPolicy(std::string_view database, std::string_view name,
                                          const kmeta::RetentionPolicyUpdate& update) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::UpdateRetentionPolicyCommand);
  auto* c = cmd.MutableExtension(dinternal::UpdateRetentionPolicyCommand::command);
  c->set_database(std::string(database));
  c->set_name(std::string(name));
  // Only the fields the caller has set go into the command. Protobuf keeps an unset field apart
  // from a zero, so a duration of 0 is a real change and a missing one is not.
  if (update.Name) c->set_newname(*update.Name);
  if (update.Duration) c->set_duration(*update.Duration);
  if (update.ReplicaN) c->set_replican(static_cast<std::uint32_t>(*update.ReplicaN));
  return retryUntilExec(cmd);
}

// Includes the shards of groups marked as deleted, which the time range lookups leave out. IDs are
// sorted but not made unique.
std::vector<std::uint64_t> Client::ShardIDs() const {
  auto snap = Snapshot();
  std::vector<std::uint64_t> ids;
  for (const auto& db : snap->Databases)
    for (const auto& rp : db.RetentionPolicies)
      for (const auto& sg : rp.ShardGroups)
        for (const auto& sh : sg.Shards) ids.push_back(sh.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

// The live groups of the exact policy in `snap` with StartTime <= max and
// EndTime > min, in the policy's order.
base::Result<std::vector<const kmeta::ShardGroupInfo*>> groupsByTimeRange(const Data& snap,
                                                                         std::string_view database,
                                                                         std::string_view policy, kmeta::Time min,
                                                                         kmeta::Time max) {
  auto rp = snap.RetentionPolicy(database, policy);
  if (!rp) return base::Fail(rp.error());
  // A missing policy is a null pointer and no error in the lookup, so it is turned into one here.
  if (*rp == nullptr) return base::Fail(kestrodb::ErrRetentionPolicyNotFound(policy));
  // These pointers lead into snap, so the caller must hold the snapshot for as long as it uses
  // them.
  std::vector<const kmeta::ShardGroupInfo*> out;
  for (const auto& g : (*rp)->ShardGroups) {
    if (g.Deleted()) continue;
    // For a range from 10 to 20, a group from 0 to 10 is out because it ends at min, while one
    // from 20 to 30 is in because it starts at max.
    if (!g.StartTime.After(max) && g.EndTime.After(min)) out.push_back(&g);
  }
  return out;
}

}  // namespace

base::Result<std::vector<kmeta::ShardGroupInfo>> Client::ShardGroupsByTimeRange(std::string_view database,
                                                                               std::string_view policy,
                                                                               kmeta::Time min,
                                                                               kmeta::Time max) const {
  auto snap = Snapshot();
  auto groups = groupsByTimeRange(*snap, database, policy, min, max);
  if (!groups) return base::Fail(groups.error());
  std::vector<kmeta::ShardGroupInfo> out;
  out.reserve(groups->size());
  // Copied, because the snapshot may be released when this method returns.
  for (const kmeta::ShardGroupInfo* g : *groups) out.push_back(*g);
  return out;
}

base::Result<std::vector<kmeta::ShardInfo>> Client::ShardsByTimeRange(const kestrodb::kestroql::Sources& sources,
                                                                     kmeta::Time tmin, kmeta::Time tmax) const {
  // One snapshot for every source, so that a shard is identified by its
  // record in it.
  auto snap = Snapshot();
  std::vector<const kmeta::ShardInfo*> shards;
  // Compares addresses, not IDs. Two sources that name the same policy reach the same records of
  // the one snapshot, so a shard is listed once, at the place where it was first met.
  std::unordered_set<const kmeta::ShardInfo*> seen;
  for (const auto& source : sources) {
    const auto* m = kestrodb::kestroql::As<kestrodb::kestroql::Measurement>(source);
    // One source that is not a measurement fails the whole call, and shards already gathered are
    // dropped. A null source is named <nil>, since it has no String to call.
    if (m == nullptr) {
      return base::Fail(fmt::format("invalid source type: {}", source == nullptr ? "<nil>" : source->String()));
    }
    auto groups = groupsByTimeRange(*snap, m->Database, m->RetentionPolicy, tmin, tmax);
    if (!groups) return base::Fail(groups.error());
    for (const kmeta::ShardGroupInfo* g : *groups) {
      for (const kmeta::ShardInfo& sh : g->Shards) {
        if (seen.insert(&sh).second) shards.push_back(&sh);
      }
    }
  }
  std::vector<kmeta::ShardInfo> out;
  out.reserve(shards.size());
  for (const kmeta::ShardInfo* sh : shards) out.push_back(*sh);
  return out;
}

base::Error Client::DropShard(std::uint64_t id) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DropShardCommand);
  cmd.MutableExtension(dinternal::DropShardCommand::command)->set_id(id);
  return retryUntilExec(cmd);
}

// Returns the group that covers the timestamp, creating it if the cache shows none. The pointer
// shares the snapshot in which the group was found.
base::Result<std::shared_ptr<const kmeta::ShardGroupInfo>> Client::CreateShardGroup(std::string_view database,
                                                                                   std::string_view policy,
                                                                                   kmeta::Time timestamp) {
  {
    // Scoped so that the old snapshot is let go before the command runs, which may take as long as
    // the call's deadline allows.
    auto snap = Snapshot();
    auto rp = snap->Embedded().RetentionPolicy(database, policy);
    // An unknown database or policy is no error yet: the cache may be behind, so the command goes
    // out and the meta service answers.
    if (rp && *rp != nullptr) {
      if (const kmeta::ShardGroupInfo* g = (*rp)->ShardGroupByTimestamp(timestamp))
        return std::shared_ptr<const kmeta::ShardGroupInfo>(snap, g);
    }
  }
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateShardGroupCommand);
  auto* c = cmd.MutableExtension(dinternal::CreateShardGroupCommand::command);
  c->set_database(std::string(database));
  c->set_policy(std::string(policy));
  // The command carries the time as Unix nanoseconds.
  c->set_timestamp(timestamp.UnixNano());
  if (auto err = retryUntilExec(cmd)) return base::Fail(err);
  // Reads a fresh snapshot. The one used above cannot contain the new group, as snapshots are
  // constant for their holders.
  auto rp = RetentionPolicy(database, policy);
  if (!rp) return base::Fail(rp.error());
  if (*rp == nullptr) return base::Fail(kErrPolicyDeleted);
  const kmeta::ShardGroupInfo* g = (*rp)->ShardGroupByTimestamp(timestamp);
  if (g == nullptr) return base::Fail(kErrGroupDeleted);
  // Takes its ownership from the policy pointer, which itself owns the snapshot, so the group
  // outlives this call.
  return std::shared_ptr<const kmeta::ShardGroupInfo>(*rp, g);
}

base::Error Client::DeleteShardGroup(std::string_view database, std::string_view policy, std::uint64_t id) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DeleteShardGroupCommand);
  auto* c = cmd.MutableExtension(dinternal::DeleteShardGroupCommand::command);
  c->set_database(std::string(database));
  c->set_policy(std::string(policy));
  c->set_shardgroupid(id);
  return retryUntilExec(cmd);
}

// Creates the follow-up group for each policy whose last group ends between from and to, so that
// it exists before data for that time arrives.
base::Error Client::PrecreateShardGroups(kmeta::Time from, kmeta::Time to) {
  // Held through the whole loop: CreateShardGroup brings newer snapshots into the cache, and the
  // references to db, rp and last must stay valid meanwhile.
  auto snap = Snapshot();
  for (const auto& db : snap->Databases) {
    for (const auto& rp : db.RetentionPolicies) {
      // Needed before back(), which is undefined on an empty list.
      if (rp.ShardGroups.empty()) continue;
      const auto& last = rp.ShardGroups.back();
      // If the last group is deleted the policy is skipped; earlier groups are not considered.
      if (last.Deleted()) continue;
      // Both ends are exclusive. With from 100 and to 200, a group that ends at 150 gets a
      // successor, but one that ends at exactly 100 or 200 does not.
      if (!(last.EndTime.After(from) && last.EndTime.Before(to))) continue;
      // One step past the end, so the timestamp lies beyond the last group and the cache lookup
      // does not simply return that group.
      auto g = CreateShardGroup(db.Name, rp.Name, last.EndTime.Add(1));
      if (!g) {
        Logger()->Printf("failed to precreate successive shard group for group {}: {}", last.ID, g.error().Text());
        // One failed policy does not hold up the others.
        continue;
      }
      Logger()->Printf("new shard group {} successfully precreated for database {}, retention policy {}",
                       (*g)->ID, db.Name, rp.Name);
    }
  }
  // Reached after failures too: they show only in the log, not in the result.
  return {};
}

// The query text is passed on as it is, without being parsed here.
base::Error Client::CreateContinuousQuery(std::string_view database, std::string_view name, std::string_view query) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateContinuousQueryCommand);
  auto* c = cmd.MutableExtension(dinternal::CreateContinuousQueryCommand::command);
  c->set_database(std::string(database));
  c->set_name(std::string(name));
  c->set_query(std::string(query));
  return retryUntilExec(cmd);
}

base::Error Client::DropContinuousQuery(std::string_view database, std::string_view name) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DropContinuousQueryCommand);
  auto* c = cmd.MutableExtension(dinternal::DropContinuousQueryCommand::command);
  c->set_database(std::string(database));
  c->set_name(std::string(name));
  return retryUntilExec(cmd);
}

// Four of the parameters are string views in a row, so a mix-up compiles; the order is database,
// policy, name, mode.
base::Error Client::CreateSubscription(std::string_view database, std::string_view policy, std::string_view name,
                                       std::string_view mode, const std::vector<std::string>& destinations) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateSubscriptionCommand);
  auto* c = cmd.MutableExtension(dinternal::CreateSubscriptionCommand::command);
  c->set_name(std::string(name));
  c->set_database(std::string(database));
  c->set_retentionpolicy(std::string(policy));
  c->set_mode(std::string(mode));
  // Keeps the caller's order and any duplicates. An empty list still sends the command, with no
  // destinations in it.
  for (const auto& d : destinations) c->add_destinations(d);
  return retryUntilExec(cmd);
}

// All three names go into the command, since a subscription is addressed within its database and
// policy.
base::Error Client::DropSubscription(std::string_view database, std::string_view policy, std::string_view name) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DropSubscriptionCommand);
  auto* c = cmd.MutableExtension(dinternal::DropSubscriptionCommand::command);
  c->set_name(std::string(name));
  c->set_database(std::string(database));
  c->set_retentionpolicy(std::string(policy));
  return retryUntilExec(cmd);
}

}  // namespace dravenite::meta
