// What the cluster pages and the internal API share when the console changes
// a cluster on a user's behalf: the cluster a request names (that cluster or
// none, never another), whether the signed-in user may ask for the change,
// what follows a removed or added link, and the status that answers a cluster's refusal of a new database.
//
// Thread safety: stateless; each call works on its own request's context.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "metamaster/client.h"

namespace actions::ctx {

class Context;

// 404 "Cluster Not Found": what a cluster ID that names no registered
// cluster unwraps to.
extern const base::Error ErrUnknownCluster;

// The client of the registered cluster `cluster_id`: a products row with that
// ID and the registry's client of it. Unlike Context::MetaClient, an ID that
// names no cluster does not fall back to the first one: it fails with an
// error that names the ID and unwraps to ErrUnknownCluster.
base::Result<std::shared_ptr<metamaster::Client>> ClusterClient(Context& c, std::string_view cluster_id);

// Whether the signed-in user may have the console make a change needing
// `perm` on `resource` of the cluster `cluster_id`, whose client is `client`:
// a console administrator may; anyone else only when linked to a cluster user
// of that cluster whom the meta nodes grant `perm` (asked with Authorized).
// No signed-in user, or no link to that cluster: false. The request's store
// is released (Context::ReleaseStore) before the meta nodes are asked.
base::Result<bool> MayChangeCluster(Context& c, std::string_view cluster_id, metamaster::Client& client,
                                    std::string_view resource, dravenite::meta::Permission perm);

// Marks a request that deletes or moves user-cluster links: once its store
// changes are committed (AfterCommit), the registry asks afresh which
// clusters are still claimed (metamaster::Service::RecheckClaims), so that
// what a cluster that lost its last link keeps counts in the share of
// unclaimed clusters at once. Every route that deletes or moves links calls
// it before it writes.
void LinksRemoved(Context& c);

// Marks a request that links console users to the cluster `cluster_id`:
// once its store changes are committed, a cluster that nobody had claimed
// until then is no longer followed on the threads shared by such clusters
// but by a long poll of its own, from now on rather than from its next turn
// (metamaster::Service::Claim). Every route that creates links or moves
// them to another cluster calls it.
void LinksAdded(Context& c, std::string_view cluster_id);

// The status answering a cluster's refusal to create a database, whose text
// is the answer: 409 for a retention policy that conflicts with an existing
// one; 422 for a duration below the minimum or any other command the meta
// service refused. 0 when `err` is no refusal (the meta nodes could not be
// reached, the console's own failure, ...).
int DatabaseRefusalStatus(const base::Error& err);

}  // namespace actions::ctx
