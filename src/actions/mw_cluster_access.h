// Who may see a cluster: an administrator, or a console user linked to it.
//
// MW_RequireClusterAccess stands in front of the routes that show or act on
// one cluster (the cluster pages, the cluster routes of the internal API).
// It finds the cluster the request is served for the way the current-cluster
// look-up does (the path's "cluster_id" when a products row has it, else the
// first registered cluster, so an unknown ID cannot reach another cluster's
// data) and lets the request on when the signed-in user is an administrator
// or has a user-cluster link to that cluster; anyone else gets 403
// ErrNotLinked. While no cluster is registered the path's "cluster_id" is
// the one checked. Requests without a signed-in user, and those naming no
// cluster while none is registered, go on unchanged: the login checks and
// the cluster look-up further in answer those.
//
// It writes nothing, the session included, so a refused request does not
// become the session's active cluster.
//
// Thread safety: stateless; any number of request threads.
#pragma once

#include <string>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "models/tx.h"
#include "models/user.h"

namespace actions {

// 403 "You are not linked to this cluster".
const base::Error& ErrNotLinked();

ctx::Handler MW_RequireClusterAccess(ctx::Handler next);

// Whether `user` may see the cluster `cluster_id`.
base::Result<bool> MaySeeCluster(models::Tx& tx, const models::User& user, const std::string& cluster_id);

}  // namespace actions
