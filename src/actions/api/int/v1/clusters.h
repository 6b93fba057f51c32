// Cluster-wide views of the internal API: the registered clusters with their
// cluster users, renaming a cluster, its membership, the HTTP addresses of
// its joined data nodes and its shards.
//
//   GET /api/int/v1/clusters                         ClustersIndex
//   GET /api/int/v1/clusters/:cluster_id             ShowCluster
//   PUT /api/int/v1/clusters/:cluster_id             ClustersUpdate
//   GET /api/int/v1/clusters/:cluster_id/nodes       Nodes
//   GET /api/int/v1/clusters/:cluster_id/show-shards ShowShards
//
// The cluster list is registered without the login check: it answers without
// a signed-in user only while the console has no user at all (first run),
// else 401 "Unauthorized Access". It asks every cluster's meta nodes for
// their users at once, one short-lived thread per cluster, and never fails
// for one cluster's trouble: that entry's "cluster_users" is null. Requests
// at once share one call per cluster (metamaster::ListUsers): a list that
// comes while the call is out, or after the cluster's last call failed,
// shows the users of the cluster's cached meta data without waiting. A
// cluster that nobody has claimed (metamaster::Service::Claimed) shows null
// too, and none of what it sends. Each cluster's users are one shared text,
// and the lists that answer the same at once share one answer, so lists at
// once hold one copy of a long user list.
//
// The other handlers use the current cluster's client (the cluster of the
// path's ID, else the first registered one).
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::int_::v1 {

base::Error ClustersIndex(ctx::Context& c);
base::Error ClustersUpdate(ctx::Context& c);
base::Error ShowCluster(ctx::Context& c);
base::Error Nodes(ctx::Context& c);
base::Error ShowShards(ctx::Context& c);

}  // namespace actions::api::int_::v1
