// Actions on one managed cluster, under /clusters/:cluster_id behind the
// cluster pages' middleware (the current cluster's client is known and a
// user is signed in; deleting, which needs no client, behind
// ClusterRemovalSteps only):
//
//   POST   /clusters/:cluster_id/rebalance                ClustersRebalance
//   DELETE /clusters/:cluster_id                          ClustersDestroy
//   POST   /clusters/:cluster_id/signup/create_database   SignupDatabaseCreate
//   GET    /clusters/:cluster_id/queries                  DatabaseQueries
//
// Rebalancing plans, on the request's thread, the copies that restore each
// shard's replication factor and then the moves that spread the shards
// evenly, and hands both, in that order and in one batch, to the job queue
// from a short-lived thread; the request does not wait for it. It needs the
// linked cluster user's "Rebalance" permission.
//
// Changes the console makes on its own trust are guarded: deleting a
// cluster's registration (every row of it, every user's link to it and its
// registry entry, whether or not the cluster is connected) needs a console
// administrator (others: 401 "Unauthorized"); creating a database needs an
// administrator or a linked cluster user whom the meta node grants
// "CreateDatabase" (others: 401). Nothing changes on a refusal.
//
// A rebalance whose calls to the cluster fail goes to the error handler, as
// the queries screen's does: in the request's form (the error page for a
// form, {"error": ...} for JSON), 504 with ctx::kClusterTimedOut for a call
// that ran out of time, 500 with ctx::kClusterExchangeFailed for one that
// could not reach the cluster, its detail logged.
//
// A database is created on the path's cluster only (404 when it is not
// registered), from a whole form only (400 with the form page and its
// messages). A policy the cluster refuses shows the form page again with
// the cluster's text under "refusal": 409 for a conflicting policy, 422 for
// any other refusal.
//
// The queries screen is served once the cluster's control API has listed
// the cluster's nodes; when it cannot, the error page says so (504 for a
// call that ran out of time, else 500).
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include <utility>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "validate/errors.h"

namespace metamaster {
class Client;
}

namespace actions {

// The resource text the permission checks of the cluster actions name (as
// the browser client sends it).
inline constexpr std::string_view kClusterResource = "\"\"";

base::Error ClustersRebalance(ctx::Context& c);
base::Error ClustersDestroy(ctx::Context& c);
base::Error SignupDatabaseCreate(ctx::Context& c);
base::Error DatabaseQueries(ctx::Context& c);

// Whether the signed-in user may have the console make a change on the
// cluster of `client` that needs `perm`: a console administrator, or a user
// whose linked cluster user the meta node grants `perm` (asked with
// Authorized). No signed-in user, or no link: false. The request's store is
// released before the meta node is asked (ctx::MayChangeCluster).
base::Result<bool> mayChangeCluster(ctx::Context& c, metamaster::Client& client, dravenite::meta::Permission perm);

// Creates the database of the request's form on the path's cluster: the
// form's validation errors (nothing is created then) and the failure.
std::pair<validate::Errors, base::Error> createDatabase(ctx::Context& c);

}  // namespace actions
