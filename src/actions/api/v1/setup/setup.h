// The first-run setup API, open only while the console has no user:
//
//   POST /api/v1/setup/cluster_user          ClusterUserCreate  (a cluster user with every permission)
//   POST /api/v1/setup/clusters/:cluster_id  ClusterUpdate      (the cluster's display name)
//   POST /api/v1/setup/admin                 AdminCreate        (the first console administrator)
//
// MW_LockDown closes every route it wraps as soon as one console user exists
// (401 "This API has been locked down!"), whichever way that user came to
// be; it never reopens short of emptying the users table. The router puts
// it on the whole /api/v1/setup group. It counts the users under a store
// lock that the request's transaction holds until it ends, on every store
// dialect, so concurrent setup requests run one after another and two
// simultaneous first-administrator requests create one administrator.
//
// The handlers expect the console context (actions::ctx::Context) with the
// request's store transaction.
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::v1::setup {

// The answer of a locked setup route.
const base::Error& ErrLockedDown();

ctx::Handler MW_LockDown(ctx::Handler next);

// Creates the first administrator from the JSON body ("first_name",
// "last_name", "email", "password", "confirmation", "cluster_links"), signs
// it in and answers 201 with the user (without its password). Validation
// failures answer 400 with the validation collection. The administrator is
// the console's own: no cluster is sent his account or password hash.
base::Error AdminCreate(ctx::Context& c);

// Creates a user holding every permission on every resource on the cluster
// named by the JSON body {"cluster_id": decimal text, "username", "password"}
// and answers 201 with no body. A user of that name that exists already is
// kept, and the answer is the same 201, when the password is its own and it
// holds every one of those permissions; otherwise the request is refused
// (409, or 503 while the console has not read the user from the cluster's
// meta data yet) and nothing changes (metamaster::Client::EnsureGlobalAdmin).
// The router counts a wrong password as a failed sign-in
// (actions::MW_SetupGuessThrottle).
base::Error ClusterUserCreate(ctx::Context& c);

// Applies the JSON body (the client sends "display_name") to the cluster's
// products row and answers 201 with the row. The row's id and cluster ID
// stay as stored.
base::Error ClusterUpdate(ctx::Context& c);

}  // namespace actions::api::v1::setup
