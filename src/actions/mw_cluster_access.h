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
// become the session's active cluster. What it read is kept in the context
// for the rest of the request: the served cluster's row (which the
// current-cluster look-up then takes) and the user's link (which signing a
// call to that cluster, rebalancing it and the permission check of changes
// to it then take).
//
// Thread safety: stateless; any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions {

// 403 "You are not linked to this cluster".
const base::Error& ErrNotLinked();

ctx::Handler MW_RequireClusterAccess(ctx::Handler next);

}  // namespace actions
