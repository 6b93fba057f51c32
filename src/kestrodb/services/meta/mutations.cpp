// Operations that change a Data in place. Each checks everything it needs
// before it changes anything.
#include <algorithm>

#include <fmt/format.h>

#include "kestrodb/errors.h"
#include "kestrodb/services/meta/clock.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/errors.h"

namespace kestrodb::services::meta {

namespace {

// Removes the first element matching `pred`, keeping the order of the rest.
// The list stays present even when it becomes empty. True when one was found.
template <class T, class Pred>
bool RemoveFirst(List<T>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  if (it == list.end()) return false;
  list.erase(it);
  // push_back and the other inherited vector calls do not set the presence flag, so a list filled
  // that way would read as absent once its last element is erased.
  list.MarkPresent();
  return true;
}

// The policy lookup shared by the shard-group and subscription operations:
// the policy of that exact name, or the formatted "not found" error.
base::Result<RetentionPolicyInfo*> FindPolicy(Data& data, std::string_view database,
                                              std::string_view policy) {
  // Two outcomes count as failure: an error in the result, and a null pointer when the lookup
  // worked but found no such policy. The pointer returned on success refers into the database's
  // own policy list, so adding or removing policies can invalidate it.
  auto rp = data.RetentionPolicy(database, policy);
  if (!rp) return base::Fail(rp.error());
  if (*rp == nullptr) return base::Fail(kestrodb::ErrRetentionPolicyNotFound(policy));
  return *rp;
}

}  // namespace

base::Error Data::CreateDatabase(std::string_view name) {
  if (name.empty()) return ErrDatabaseNameRequired;
  // Creating a database that exists succeeds and changes nothing, so the call can be repeated.
  if (Database(name) != nullptr) return {};
  DatabaseInfo db;
  db.Name = std::string(name);
  Databases.push_back(std::move(db));
  return {};
}

base::Error Data::DropDatabase(std::string_view name) {
  // An unknown name counts as success. RemoveFirst takes out a single entry, so the grants below
  // are cleared only if no other database of that name remains.
  if (!RemoveFirst(Databases, [&](const DatabaseInfo& db) { return db.Name == name; })) {
    return {};
  }
  // A database created later under the same name must not inherit grants
  // made on the dropped one.
  if (Database(name) == nullptr) {
    for (UserInfo& u : Users) {
      if (u.Privileges) {
        auto it = u.Privileges->find(name);
        if (it != u.Privileges->end()) u.Privileges->erase(it);
      }
    }
  }
  return {};
}

// `policy` is both input and output and must not be null. Its ShardGroupDuration is filled in when
// it is 0; the stored policy is a separate record, and the database's default is left as it was.
base::Error Data::CreateRetentionPolicy(std::string_view database, RetentionPolicyInfo* policy) {
  // Checked before the fill below, so a request rejected here comes back untouched.
  if (policy->ReplicaN < 1) return ErrReplicationFactorTooLow;
  // Filled before the comparison with an existing policy, so repeating a request that left the
  // value at 0 still matches what was stored. A duration of 30 days gives groups of 1 day. The
  // fill also happens when the database turns out not to exist.
  if (policy->ShardGroupDuration == 0) {
    policy->ShardGroupDuration = DerivedShardGroupDuration(policy->Duration);
  }
  DatabaseInfo* db = Database(database);
  if (db == nullptr) return kestrodb::ErrDatabaseNotFound(database);

  // An empty name resolves to the database's default policy, if one is set.
  const RetentionPolicyInfo* existing = db->RetentionPolicy(policy->Name);
  if (existing == nullptr && policy->Name.empty()) {
    // An empty name creates "autogen": an existing "autogen" is the same
    // policy even when it is not the default.
    existing = db->RetentionPolicy(kAutogenRetentionPolicyName);
  }
  if (existing != nullptr) {
    // The same three settings make the call a repeat, which succeeds without adding anything. A
    // difference in any of them is a conflict, and the existing policy is not altered.
    if (existing->ReplicaN == policy->ReplicaN && existing->Duration == policy->Duration &&
        existing->ShardGroupDuration == policy->ShardGroupDuration) {
      return {};
    }
    return ErrRetentionPolicyExists;
  }

  // Copies just the name and settings. Shard groups or subscriptions the caller left in `policy`
  // are not taken over.
  RetentionPolicyInfo rp;
  rp.Name = policy->Name.empty() ? std::string(kAutogenRetentionPolicyName) : policy->Name;
  rp.ReplicaN = policy->ReplicaN;
  rp.Duration = policy->Duration;
  rp.ShardGroupDuration = policy->ShardGroupDuration;
  db->RetentionPolicies.push_back(std::move(rp));
  return {};
}

base::Error Data::DropRetentionPolicy(std::string_view database, std::string_view name) {
  DatabaseInfo* db = Database(database);
  if (db == nullptr) return {};
  // A missing database or policy is not an error, so a drop can be repeated. `name` is read again
  // after the erase and must not be a view into the removed policy.
  if (!RemoveFirst(db->RetentionPolicies,
                   [&](const RetentionPolicyInfo& rp) { return rp.Name == name; })) {
    return {};
  }
  // A default naming a policy that no longer exists would make every write
  // without an explicit policy fail; fall back to "no default".
  if (db->DefaultRetentionPolicy == name && db->RetentionPolicy(name) == nullptr) {
    db->DefaultRetentionPolicy.clear();
  }
  return {};
}

base::Error Data::UpdateRetentionPolicy(std::string_view database, std::string_view name,
                                        const RetentionPolicyUpdate& update) {
  DatabaseInfo* db = Database(database);
  if (db == nullptr) return kestrodb::ErrDatabaseNotFound(database);
  // An empty name selects the default policy here too.
  RetentionPolicyInfo* rp = db->RetentionPolicy(name);
  if (rp == nullptr) return kestrodb::ErrRetentionPolicyNotFound(name);

  if (update.Name) {
    if (update.Name->empty()) return ErrRetentionPolicyNameRequired;
    // Compares with the name the caller passed, not with rp->Name. Renaming "a" to "a" passes, but
    // selecting the default with an empty name and giving its own name reports a name in use.
    if (*update.Name != name && db->RetentionPolicy(*update.Name) != nullptr) {
      return ErrRetentionPolicyNameExists;
    }
  }
  // 0 is exempt from the minimum; 30 minutes, for example, is rejected.
  if (update.Duration && *update.Duration != 0 &&
      *update.Duration < kMinRetentionPolicyDuration) {
    return ErrRetentionPolicyDurationTooLow;
  }
  if (update.ReplicaN && *update.ReplicaN < 1) return ErrReplicationFactorTooLow;

  if (update.Name) {
    // Keep the database's default pointing at the policy it named.
    if (!db->DefaultRetentionPolicy.empty() && db->DefaultRetentionPolicy == rp->Name) {
      db->DefaultRetentionPolicy = *update.Name;
    }
    // Assigned after the default has been checked, because that check needs the old name.
    rp->Name = *update.Name;
  }
  if (update.Duration) rp->Duration = *update.Duration;
  if (update.ReplicaN) rp->ReplicaN = *update.ReplicaN;
  // Recomputed on every update that does not give a value, even a plain rename, so a custom
  // setting is lost: a 30-day policy with 2-hour groups goes to 1 day. Must follow the Duration
  // assignment to use the new duration.
  rp->ShardGroupDuration = update.ShardGroupDuration
                               ? *update.ShardGroupDuration
                               : DerivedShardGroupDuration(rp->Duration);
  return {};
}

base::Error Data::SetDefaultRetentionPolicy(std::string_view database, std::string_view name) {
  // Without this substitution the lookup below would resolve an empty name to the current default,
  // and the empty text would then be stored as the default.
  if (name.empty()) name = kAutogenRetentionPolicyName;
  DatabaseInfo* db = Database(database);
  if (db == nullptr) return kestrodb::ErrDatabaseNotFound(database);
  if (db->RetentionPolicy(name) == nullptr) return kestrodb::ErrRetentionPolicyNotFound(name);
  db->DefaultRetentionPolicy = std::string(name);
  return {};
}

base::Error Data::CreateShardGroup(std::string_view database, std::string_view policy,
                                   Time timestamp) {
  auto rp = FindPolicy(*this, database, policy);
  if (!rp) return rp.error();
  RetentionPolicyInfo& p = **rp;
  // Returns before the counters move, so asking again for a covered time uses up no IDs. A group
  // marked deleted does not count as covering the time.
  if (p.ShardGroupByTimestamp(timestamp) != nullptr) return {};

  const base::Duration d = p.ShardGroupDuration;
  ShardGroupInfo g;
  // The counters belong to the whole Data, so IDs are shared across databases and policies.
  // Incrementing first makes the first ID 1 when the counter starts at 0.
  g.ID = ++MaxShardGroupID;
  // Aligns the group to a multiple of its duration. For 2016-05-04 13:27, one-hour groups give
  // 13:00 to 14:00 and seven-day groups give 2 May to 9 May.
  g.StartTime = timestamp.Truncate(d);
  g.EndTime = g.StartTime.Add(d);
  // Groups end no later than the last instant that 64-bit Unix nanoseconds
  // can carry, so their end time survives the binary form.
  if (g.EndTime.After(Time::MaxUnixNano())) g.EndTime = Time::MaxUnixNano();
  // The group starts with one shard, whose owner list is absent.
  ShardInfo shard;
  shard.ID = ++MaxShardID;
  g.Shards.push_back(std::move(shard));
  p.ShardGroups.push_back(std::move(g));
  // The new group may be earlier than existing ones. Appending and sorting can both move groups,
  // so references to a group held from before this call must not be used afterwards.
  SortShardGroups(p.ShardGroups);
  return {};
}

base::Error Data::DeleteShardGroup(std::string_view database, std::string_view policy,
                                   std::uint64_t id) {
  auto rp = FindPolicy(*this, database, policy);
  if (!rp) return rp.error();
  for (ShardGroupInfo& g : (*rp)->ShardGroups) {
    if (g.ID == id) {
      // The group is marked, not removed, and stays in the list. Deleting it again moves the time
      // forward to the current clock.
      g.DeletedAt = Now();
      return {};
    }
  }
  return ErrShardGroupNotFound;
}

// Searches all databases, since the ID alone does not tell where the shard lives. It stops at the
// first match, and an unknown ID changes nothing.
void Data::DropShard(std::uint64_t id) {
  for (DatabaseInfo& db : Databases) {
    for (RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (ShardGroupInfo& g : rp.ShardGroups) {
        for (auto it = g.Shards.begin(); it != g.Shards.end(); ++it) {
          if (it->ID != id) continue;
          // Read before the erase. A group that loses its last shard is marked deleted but stays
          // listed with an empty, present shard list.
          const bool only = g.Shards.size() == 1;
          g.Shards.erase(it);
          g.Shards.MarkPresent();
          if (only) g.DeletedAt = Now();
          return;
        }
      }
    }
  }
}

base::Error Data::CreateContinuousQuery(std::string_view database, std::string_view name,
                                        std::string_view query) {
  DatabaseInfo* db = Database(database);
  if (db == nullptr) return kestrodb::ErrDatabaseNotFound(database);
  for (const ContinuousQueryInfo& cq : db->ContinuousQueries) {
    // Names are unique within a database: the first entry with this name decides between a repeat
    // and a conflict.
    if (cq.Name != name) continue;
    // Query texts compare exactly: letter case matters inside string
    // literals and regular expressions, so "differs only in case" is a
    // different query.
    if (cq.Query == query) return {};
    return ErrContinuousQueryExists;
  }
  db->ContinuousQueries.push_back({std::string(name), std::string(query)});
  return {};
}

base::Error Data::DropContinuousQuery(std::string_view database, std::string_view name) {
  DatabaseInfo* db = Database(database);
  if (db == nullptr) return kestrodb::ErrDatabaseNotFound(database);
  // Unlike dropping a database or policy, dropping a query that does not exist is an error.
  if (!RemoveFirst(db->ContinuousQueries,
                   [&](const ContinuousQueryInfo& cq) { return cq.Name == name; })) {
    return ErrContinuousQueryNotFound;
  }
  return {};
}

base::Error Data::CreateSubscription(std::string_view database, std::string_view policy,
                                     std::string_view name, std::string_view mode,
                                     std::vector<std::string> destinations) {
  auto rp = FindPolicy(*this, database, policy);
  if (!rp) return rp.error();
  for (const SubscriptionInfo& s : (*rp)->Subscriptions) {
    if (s.Name == name) return ErrSubscriptionExists;
  }
  SubscriptionInfo s;
  s.Name = std::string(name);
  s.Mode = std::string(mode);
  // Wrapping an empty vector in a List would mark it present and turn null into [] in the JSON
  // form, so the field is left absent instead.
  if (!destinations.empty()) s.Destinations = List<std::string>(std::move(destinations));
  (*rp)->Subscriptions.push_back(std::move(s));
  return {};
}

base::Error Data::DropSubscription(std::string_view database, std::string_view policy,
                                   std::string_view name) {
  auto rp = FindPolicy(*this, database, policy);
  if (!rp) return rp.error();
  if (!RemoveFirst((*rp)->Subscriptions,
                   [&](const SubscriptionInfo& s) { return s.Name == name; })) {
    return ErrSubscriptionNotFound;
  }
  return {};
}

base::Error Data::CreateUser(std::string_view name, std::string_view hash, bool admin) {
  if (name.empty()) return ErrUsernameRequired;
  // Unlike CreateDatabase, a repeat is an error even when the hash and admin flag are the same.
  if (User(name) != nullptr) return ErrUserExists;
  UserInfo u;
  u.Name = std::string(name);
  u.Hash = std::string(hash);
  u.Admin = admin;
  Users.push_back(std::move(u));
  return {};
}

base::Error Data::DropUser(std::string_view name) {
  if (!RemoveFirst(Users, [&](const UserInfo& u) { return u.Name == name; })) {
    return ErrUserNotFound;
  }
  return {};
}

base::Error Data::UpdateUser(std::string_view name, std::string_view hash) {
  UserInfo* u = User(name);
  if (u == nullptr) return ErrUserNotFound;
  u->Hash = std::string(hash);
  return {};
}

base::Error Data::SetPrivilege(std::string_view name, std::string_view database,
                               kestroql::Privilege privilege) {
  UserInfo* u = User(name);
  if (u == nullptr) return ErrUserNotFound;
  // The map comes into being with the first grant. A later grant on the same database overwrites
  // the earlier one, and the database itself is not looked up.
  if (!u->Privileges) u->Privileges.emplace();
  (*u->Privileges)[std::string(database)] = privilege;
  return {};
}

base::Error Data::SetAdminPrivilege(std::string_view name, bool admin) {
  UserInfo* u = User(name);
  if (u == nullptr) return ErrUserNotFound;
  u->Admin = admin;
  return {};
}

// Picks the node with the lowest count and raises that count in the caller's map, so successive
// calls spread shards over the nodes.
base::Result<std::uint64_t> NewShardOwner(const ShardInfo& shard,
                                          std::map<std::uint64_t, std::int64_t>& owner_counts) {
  auto best = owner_counts.end();
  for (auto it = owner_counts.begin(); it != owner_counts.end(); ++it) {
    // end() stands for "none chosen yet". The strict comparison over ascending keys lets the
    // lowest ID win a tie: counts {1:3, 2:1, 3:1} give node 2, and the next call gives node 3.
    if (best == owner_counts.end() || it->second < best->second) best = it;
  }
  if (best == owner_counts.end()) {
    return base::Fail(fmt::format("cannot reassign shard {} due to lack of data nodes", shard.ID));
  }
  ++best->second;
  return best->first;
}

}  // namespace kestrodb::services::meta
