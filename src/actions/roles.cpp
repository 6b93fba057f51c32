#include "actions/roles.h"

#include <string>

#include "actions/api/int/v1/roles.h"
#include "actions/clusters.h"
#include "actions/ctx/context.h"
#include "actions/mw_auth.h"
#include "metamaster/client.h"

namespace actions {
namespace {

using dravenite::meta::Permission;

ctx::Context& Console(web::Context& c) { return static_cast<ctx::Context&>(c); }

std::string RolesPage(web::Context& c) {
  const auto* active = c.GetAs<std::string>("active_cluster");
  return "/clusters/" + (active ? *active : c.Param("cluster_id")) + "/roles";
}

// The current cluster's client, once the signed-in user may change its
// roles. The request's store is released by then: what follows waits on the
// meta nodes.
base::Result<std::shared_ptr<metamaster::Client>> RoleChanger(web::Context& c) {
  auto client = Console(c).MetaClient();
  if (!client) return base::Fail(client.error());
  if (!*client) return base::Fail(metamaster::ErrClusterNotFound);
  auto allowed = mayChangeCluster(c, **client, Permission::CreateUserAndRole);
  if (!allowed) return base::Fail(allowed.error());
  if (!*allowed) return base::Fail(ErrUnauthorized());
  if (base::Error err = Console(c).ReleaseStore()) return base::Fail(err);
  return *client;
}

}  // namespace

base::Result<std::shared_ptr<models::Role>> roleFromSlug(web::Context& c) {
  auto roles = api::int_::v1::rolesFromCTX(c);
  if (!roles) return base::Fail(roles.error());
  return roles->FindBySlug(c.Param("role_id"));
}

base::Error RolesCreate(web::Context& c) {
  ctx::Context& cc = Console(c);
  auto client = RoleChanger(c);
  if (!client) return cc.HandleError(client.error());
  const std::string name = c.Request().FormValue("roleName");
  if (name.empty()) return cc.HandleError(base::Error::Http(400, "roleName is required"));
  auto roles = api::int_::v1::rolesFromCTX(c);
  if (!roles) return cc.HandleError(roles.error());
  if (!roles->FindByName(name)) {
    if (base::Error err = (*client)->CreateRole(name)) return cc.HandleError(err);
  }
  return c.Redirect(302, RolesPage(c));
}

base::Error RolesDestroy(web::Context& c) {
  ctx::Context& cc = Console(c);
  auto client = RoleChanger(c);
  if (!client) return cc.HandleError(client.error());
  auto role = roleFromSlug(c);
  if (!role) return cc.HandleError(role.error());
  if (base::Error err = (*client)->DropRole((*role)->Name)) return cc.HandleError(err);
  return c.Redirect(302, RolesPage(c));
}

}  // namespace actions
