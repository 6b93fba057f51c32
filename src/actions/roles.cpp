#include "actions/roles.h"

#include <string>

#include "actions/api/int/v1/roles.h"
#include "actions/clusters.h"
#include "actions/ctx/context.h"
#include "actions/ctx/json_error.h"
#include "actions/mw_auth.h"
#include "metamaster/client.h"
#include "models/cluster_name.h"

namespace actions {
namespace {

using dravenite::meta::Permission;

std::string RolesPage(ctx::Context& c) {
  const models::Cluster* active = c.LookedUpCluster();
  return "/clusters/" + (active ? active->ClusterID : c.Param("cluster_id")) + "/roles";
}

// The current cluster's client, once the signed-in user may change its
// roles. The request's store is released by then: what follows waits on the
// meta nodes.
base::Result<std::shared_ptr<metamaster::Client>> RoleChanger(ctx::Context& c) {
  auto client = c.MetaClient();
  if (!client) return base::Fail(client.error());
  if (!*client) return base::Fail(metamaster::ErrClusterNotFound);
  auto allowed = mayChangeCluster(c, **client, Permission::CreateUserAndRole);
  if (!allowed) return base::Fail(allowed.error());
  if (!*allowed) return base::Fail(ErrUnauthorized());
  if (base::Error err = c.ReleaseStore()) return base::Fail(err);
  return *client;
}

}  // namespace

base::Result<std::shared_ptr<models::Role>> roleFromSlug(ctx::Context& c) {
  // Only names and slugs are compared: the roles' locations are not built.
  auto roles = api::int_::v1::roleNamesFromCTX(c);
  if (!roles) return base::Fail(roles.error());
  return roles->FindBySlug(c.Param("role_id"));
}

base::Error RolesCreate(ctx::Context& c) {
  auto client = RoleChanger(c);
  if (!client) return client.error();
  const std::string name = c.Request().FormValue("roleName");
  if (validate::Errors errs = models::ValidateClusterName("Role Name", name); errs.HasAny())
    return ctx::ValidationFailed(400, errs);
  auto roles = api::int_::v1::roleNamesFromCTX(c);
  if (!roles) return roles.error();
  // A role of the same name (any letter case) or of the same slug exists
  // already: the new one could never be told from it by its slug.
  auto same_slug = roles->FindBySlug(api::int_::v1::nameToSlug(name));
  const bool taken = roles->FindByName(name).has_value() || same_slug.has_value() ||
                     same_slug.error() == models::kErrAmbiguousSlug;
  if (!taken) {
    if (base::Error err = (*client)->CreateRole(name)) return err;
  }
  return c.Redirect(302, RolesPage(c));
}

base::Error RolesDestroy(ctx::Context& c) {
  auto client = RoleChanger(c);
  if (!client) return client.error();
  auto role = roleFromSlug(c);
  if (!role) return role.error();
  if (base::Error err = (*client)->DropRole((*role)->Name)) return err;
  return c.Redirect(302, RolesPage(c));
}

}  // namespace actions
