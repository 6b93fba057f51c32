// The cluster steps of a request: which clusters exist, which one the
// request is about, its databases and the current database.
//
//   MW_SetClusters      "clusters": models::Clusters with only cluster ID and
//                       display name, one per distinct pair; a store error
//                       becomes ctx::ErrNoClusters (412 page)
//   MW_CurrentCluster   asks ctx::Context::MetaClient (the path's
//                       "cluster_id", else the first registered cluster;
//                       remembered in the session's "active_cluster") and
//                       sets the context's current cluster and client
//                       (templates: "current_cluster", "active_cluster"); its failure ends a GET only, other
//                       methods go on and fail at the next step that needs
//                       the client
//   MW_SetDatabases     "databases": DatabaseInfos from the client's cached
//                       snapshot (no network call), sorted case-insensitively
//                       by name; ErrNoDatabases when there are none
//   MW_CurrentDatabase  "current_database" (a DatabaseInfo copy) and
//                       "active_database" (its name): the path's "dbname"
//                       when it exists, else the session's
//                       "active_database" when it exists, else the first;
//                       the name is saved in the session
//
// They expect the console context (actions::ctx::Context) with the request's
// store transaction. Every failure is returned for the error handler to
// answer (and to log, when it answers a server error).
//
// Thread safety: stateless; any number of request threads.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "actions/ctx/context.h"
#include "base/error.h"
#include "kestrodb/services/meta/data.h"
#include "web/router.h"

namespace actions {

// "No Databases!" (answered with 500).
extern const base::Error ErrNoDatabases;
// "Database not found" (answered with 500).
extern const base::Error ErrDatabaseNotFound;

// The value under "databases".
using ctx::DatabaseInfos;

// Sorts by lower-cased name, byte-wise; names equal but for case end in
// either order.
void SortDatabaseInfos(DatabaseInfos& dbs);

// A copy of the first database named exactly `name`.
std::optional<kestrodb::services::meta::DatabaseInfo> dbLookup(std::string_view name, const DatabaseInfos& dbs);

ctx::Handler MW_SetClusters(ctx::Handler next);
ctx::Handler MW_CurrentCluster(ctx::Handler next);
ctx::Handler MW_SetDatabases(ctx::Handler next);
ctx::Handler MW_CurrentDatabase(ctx::Handler next);

// Adds the cluster pages' middleware to `g`, in this order: MW_SetClusters,
// MW_RequireClusterAccess (a signed-in user who is neither an administrator
// nor linked to the cluster: 403), MW_CurrentCluster, MW_SetDatabases, MW_CurrentDatabase and
// MW_Authorize (no current user: 403 "Unauthorized Access" for a JSON
// request, else 302 to "/").
void UseClusterPages(web::Group& g);

// The middleware of the removal of a cluster, which acts on the cluster's
// stored rows alone, so that it serves a cluster the console cannot reach
// too: the cluster pages' steps without those that need the cluster's
// client, for administrators only (MW_SetClusters, MW_Authorize,
// MW_RequireAdmin). Removing a cluster removes every user's link to it,
// which only administrators may change: anyone else who is signed in gets
// 401 "Unauthorized", linked or not (the access gate has nothing to add for
// an administrator).
std::vector<web::MiddlewareFunc> ClusterRemovalSteps();

}  // namespace actions
