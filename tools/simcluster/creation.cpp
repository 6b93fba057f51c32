/*
 * Carries out the creation of databases and retention policies on a caller's copy of the meta
 * data. Both entry points reject a too short duration before changing anything, leave the creation
 * itself to Data, and settle the default policy last. An error can follow a change already made to
 * the copy, so the caller must discard the copy on failure.
 */
#include "simcluster/creation.h"

#include "kestrodb/errors.h"
#include "kestrodb/services/meta/errors.h"

namespace simcluster {

namespace km = kestrodb::services::meta;

namespace {

// A new policy keeps data at least an hour (0: for ever).
base::Error CheckDuration(const km::RetentionPolicyInfo& rp) {
  if (rp.Duration != 0 && rp.Duration < km::kMinRetentionPolicyDuration) return km::ErrRetentionPolicyDurationTooLow;
  return {};
}

bool Matches(const km::RetentionPolicyInfo& existing, const km::RetentionPolicyInfo& spec) {
  // A group duration of 0 is resolved first; comparing the raw 0 would refuse a repeat of a policy
  // stored with the derived length.
  const base::Duration group =
      spec.ShardGroupDuration != 0 ? spec.ShardGroupDuration : km::DerivedShardGroupDuration(spec.Duration);
  return existing.Duration == spec.Duration && existing.ReplicaN == spec.ReplicaN &&
         existing.ShardGroupDuration == group;
}

}  // namespace

base::Error CreateDatabaseWithPolicy(Data& d, std::string_view name, km::RetentionPolicyInfo rp) {
  if (base::Error err = CheckDuration(rp)) return err;
  if (base::Error err = d.CreateDatabase(name)) return err;
  const km::DatabaseInfo* db = d.Database(name);
  if (db->RetentionPolicies.empty()) {
    if (base::Error err = d.CreateRetentionPolicy(name, &rp)) return err;
    return d.SetDefaultRetentionPolicy(name, rp.Name.empty() ? km::kAutogenRetentionPolicyName : rp.Name);
  }
  const km::RetentionPolicyInfo* existing = db->RetentionPolicy(rp.Name);
  if (existing == nullptr || !Matches(*existing, rp) || db->DefaultRetentionPolicy != existing->Name)
    return km::ErrRetentionPolicyConflict;
  return {};
}

base::Error CreatePolicy(Data& d, std::string_view database, km::RetentionPolicyInfo rp, bool make_default) {
  const km::DatabaseInfo* db = d.Database(database);
  if (db == nullptr) return kestrodb::ErrDatabaseNotFound(database);
  if (base::Error err = CheckDuration(rp)) return err;
  // Must be read before the creation, after which the name exists either way. A new policy may
  // take over the default; a repeated one may not.
  const bool existed = db->RetentionPolicy(rp.Name) != nullptr;
  if (base::Error err = d.CreateRetentionPolicy(database, &rp)) return err;
  if (!make_default) return {};
  if (existed && d.Database(database)->DefaultRetentionPolicy != rp.Name) return km::ErrRetentionPolicyConflict;
  return d.SetDefaultRetentionPolicy(database, rp.Name);
}

}  // namespace simcluster
