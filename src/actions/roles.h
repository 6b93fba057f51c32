// The role actions of the cluster pages, under /clusters/:cluster_id/roles
// behind the cluster pages' middleware (the current cluster's client and
// its database list are known and a user is signed in):
//
//   POST   /clusters/:cluster_id/roles/create     RolesCreate (form "roleName")
//   DELETE /clusters/:cluster_id/roles/:role_id   RolesDestroy (the role's slug)
//
// Both answer 302 to "/clusters/<active cluster>/roles". Creating a role
// whose name is taken, in any letter case, or whose slug another role has,
// creates nothing and redirects all the same. A name the cluster may not be
// given (models::ValidateClusterName) is refused with 400 and the form's
// validation collection, {"errors": {"role_name": [...]}}, as JSON whatever
// the request's Content-Type: the browser client shows it under the field.
// A slug that names more than one role (made on the cluster by other tools)
// drops none: 409. The meta nodes take these changes from the console without
// a user's credentials, so the console asks first: a console administrator,
// or a linked cluster user holding "CreateUserAndRole"; anyone else gets
// 401 and nothing changes.
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include <memory>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "models/role.h"

namespace actions {

// The console role of the current cluster whose slug is the path's
// "role_id"; "Role not found" when none has it, models::kErrAmbiguousSlug
// (409) when more than one has.
base::Result<std::shared_ptr<models::Role>> roleFromSlug(ctx::Context& c);

base::Error RolesCreate(ctx::Context& c);
base::Error RolesDestroy(ctx::Context& c);

}  // namespace actions
