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
// else 401 "Unauthorized Access". It reads the products rows and who is
// linked where once each, whatever the number of clusters, and asks the
// meta nodes of each claimed cluster (metamaster::Service::Claimed) for its
// users through metamaster::ListUsersOf: on the runner shared by every list,
// with a bounded number of calls out at once and one call per cluster,
// waiting at most the user API's time limit. It never fails for one
// cluster's trouble: that entry's "cluster_users" is null. A list that comes
// while a cluster's call is out, or after its last call failed, shows the
// users of the cluster's cached meta data without waiting. A cluster that
// nobody has claimed shows null, and takes no work beyond its row: no call,
// no read of what it sends. Each cluster's users are one shared text, and
// the lists that answer the same at once share one answer, so lists at once
// hold one copy of a long user list.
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
