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
// Creating a database takes a console administrator, or a user whose linked
// cluster user holds CreateDatabase (asked of the meta nodes); anyone else
// gets 401 "Unauthorized" and nothing is created.
//
// Thread safety: the handlers may run on any number of request threads;
// RolesFromCTX is set before the router serves and only read afterwards.
#pragma once

#include <functional>

#include "base/error.h"
#include "models/role.h"
#include "web/context.h"

namespace actions::api::int_::v1 {

// The console roles of the current cluster over the request's database
// list; rolesFromCTX (roles.h) unless replaced.
extern std::function<base::Result<models::Roles>(web::Context&)> RolesFromCTX;

base::Error RolesIndex(web::Context& c);
base::Error DatabaseManager(web::Context& c);
base::Error DatabaseCreate(web::Context& c);

}  // namespace actions::api::int_::v1
