// Error values of the database meta data.
//
// Each value exists once for the whole process and is compared by identity
// (`err == ErrUserNotFound`, or `err.Is(ErrUserNotFound)` through wrapping);
// the text is the whole message. Operations that name a missing database or
// retention policy return the formatted errors of "kestrodb/errors.h"
// instead, which are new values on every call.
//
// Thread safety: immutable values, readable from any thread.
#pragma once

#include "base/duration.h"
#include "base/error.h"

namespace kestrodb::services::meta {

// Shortest retention duration, other than 0 ("keep for ever"), that a policy
// may be updated to.
inline constexpr base::Duration kMinRetentionPolicyDuration = base::kHour;

inline const base::Error ErrServiceUnavailable = base::Error::New("meta service unavailable");
inline const base::Error ErrService = base::Error::New("meta service error");
inline const base::Error ErrStoreOpen = base::Error::New("store already open");
inline const base::Error ErrStoreClosed = base::Error::New("raft store already closed");
inline const base::Error ErrDatabaseExists = base::Error::New("database already exists");
inline const base::Error ErrDatabaseNotExists = base::Error::New("database does not exist");
inline const base::Error ErrDatabaseNameRequired = base::Error::New("database name required");
inline const base::Error ErrRetentionPolicyExists =
    base::Error::New("retention policy already exists");
inline const base::Error ErrRetentionPolicyNotFound =
    base::Error::New("retention policy not found");
inline const base::Error ErrRetentionPolicyDefault =
    base::Error::New("retention policy is default");
inline const base::Error ErrRetentionPolicyNameRequired =
    base::Error::New("retention policy name required");
inline const base::Error ErrRetentionPolicyNameExists =
    base::Error::New("retention policy name already exists");
inline const base::Error ErrRetentionPolicyDurationTooLow =
    base::Error::New("retention policy duration must be at least " +
                     base::FormatDuration(kMinRetentionPolicyDuration));
inline const base::Error ErrRetentionPolicyConflict =
    base::Error::New("retention policy conflicts with an existing policy");
inline const base::Error ErrReplicationFactorTooLow =
    base::Error::New("replication factor must be greater than 0");
inline const base::Error ErrShardGroupExists = base::Error::New("shard group already exists");
inline const base::Error ErrShardGroupNotFound = base::Error::New("shard group not found");
inline const base::Error ErrShardNotReplicated = base::Error::New("shard not replicated");
inline const base::Error ErrContinuousQueryExists =
    base::Error::New("continuous query already exists");
inline const base::Error ErrContinuousQueryNotFound =
    base::Error::New("continuous query not found");
inline const base::Error ErrSubscriptionExists = base::Error::New("subscription already exists");
inline const base::Error ErrSubscriptionNotFound = base::Error::New("subscription not found");
inline const base::Error ErrUserExists = base::Error::New("user already exists");
inline const base::Error ErrUserNotFound = base::Error::New("user not found");
inline const base::Error ErrUsernameRequired = base::Error::New("username required");
inline const base::Error ErrAuthenticate = base::Error::New("authentication failed");

// Causes of the errors returned when bytes do not decode into a complete
// meta data message; the returned error names the message and the problem
// and unwraps to one of these.
inline const base::Error ErrMalformedMessage = base::Error::New("malformed protobuf message");
inline const base::Error ErrMissingRequiredField =
    base::Error::New("protobuf message lacks a required field");

}  // namespace kestrodb::services::meta
