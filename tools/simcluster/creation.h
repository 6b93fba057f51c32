// How the simulated cluster's meta service applies the creation of a
// database with a policy and of a retention policy, as a cluster does: an
// identical creation changes nothing, a conflicting one is refused and
// leaves the meta data as it was.
//
// Thread safety: pure functions over the caller's copy of the meta data
// (State::Change hands each change its own copy).
#pragma once

#include <string_view>

#include "base/error.h"
#include "simcluster/state.h"

namespace simcluster {

// Both refuse a policy kept for less than an hour (0 keeps data for ever)
// with "retention policy duration must be at least 1h0m0s".

// CREATE DATABASE name WITH ... and the create-database command carrying a
// policy. A new database, or one without policies, gets the policy as its
// default. Otherwise the policy must already exist with the same duration,
// replication and shard-group duration (0: the one derived from the
// duration) and be the default; anything else is refused with
// "retention policy conflicts with an existing policy".
base::Error CreateDatabaseWithPolicy(Data& d, std::string_view name, kestrodb::services::meta::RetentionPolicyInfo rp);

// CREATE RETENTION POLICY [DEFAULT]. An existing policy of that name with
// other settings is refused with "retention policy already exists"; one
// with the same settings that is to become the default but is not is
// refused with "retention policy conflicts with an existing policy"; the
// same policy again changes nothing.
base::Error CreatePolicy(Data& d, std::string_view database, kestrodb::services::meta::RetentionPolicyInfo rp,
                         bool make_default);

}  // namespace simcluster
