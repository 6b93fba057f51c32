// One cluster user looked up by name through the internal API, for an
// administrator who names by hand the cluster user a console user is to act
// as (the link form of the browser client, on a cluster whose users the
// console does not list): the screen asks first, and saves only a name the
// cluster has.
//
//   GET /api/int/v1/clusters/:cluster_id/cluster_users?name=<name>   ClusterUsersShow (admin)
//
// The name travels form-encoded in the query, never in the path. The
// handler asks the cluster's meta nodes for that one user (GET /user with
// the name as parameter: never the list of all users), a call that takes
// its place among the cluster's calls like any other, within the user API's
// time limit. The store is handed back before the call. The meta nodes'
// answer is compared byte for byte with the name asked.
//
// Answers, each a JSON object:
//   200  {"name", "permissions"}: the user, "permissions" left out when empty
//   400  {"error"}: no name, or an empty one
//   404  {"error"}: the cluster has no user of exactly that name, or no
//        cluster of the path's ID is registered (never another cluster's
//        answer)
//   502  {"error"}: the cluster could not be reached or gave no usable answer
//   503  {"error"}: the console is not connected to the cluster, or the
//        cluster's calls hold every place (metamaster::ErrClusterBusy)
//   504  {"error"}: the cluster did not answer in time
// The route's middleware answers a signed-out request (401) and anyone but
// an administrator (403).
//
// Thread safety: the handler may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::int_::v1 {

base::Error ClusterUsersShow(ctx::Context& c);

}  // namespace actions::api::int_::v1
