// Roles and databases of the current cluster through the internal API.
//
//   GET  /api/int/v1/roles                            RolesIndex
//   GET  /api/int/v1/clusters/:cluster_id/roles       RolesIndex
//   GET  /api/int/v1/:cluster_id/databases/:db_name   DatabaseManager
//   POST /api/int/v1/databases                        DatabaseCreate (201)
//
// The routes run the database-list middleware first (the role list and the
// database manager read "databases"; the manager also "current_database").
// Routes without a cluster ID in the path use the first registered cluster.
//
// Creating a database reads the form "name", "retention-policy", "duration"
// and "replication-factor" and acts on the cluster of the form's
// "cluster_id", else on the first registered cluster. Nothing reaches the
// cluster unless, in this order: the form is whole (else 400 with its
// collection {"errors": {...}}); the cluster is registered (else 404); the
// user is a console administrator or linked to a cluster user of that
// cluster who holds CreateDatabase there, asked of the meta nodes (else 401
// "Unauthorized"). The cluster's refusals are answered with their texts,
// 409 for a conflicting policy and 422 otherwise. Every failure of the
// handler is answered as JSON {"error": text}, also to a form post.
//
// Thread safety: the handlers may run on any number of request threads;
// RolesFromCTX is set before the router serves and only read afterwards.
#pragma once

#include <functional>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "models/role.h"

namespace actions::api::int_::v1 {

// The console roles of the current cluster over the request's database
// list; rolesFromCTX (roles.h) unless replaced.
extern std::function<base::Result<models::Roles>(ctx::Context&)> RolesFromCTX;

base::Error RolesIndex(ctx::Context& c);
base::Error DatabaseManager(ctx::Context& c);
base::Error DatabaseCreate(ctx::Context& c);

}  // namespace actions::api::int_::v1
