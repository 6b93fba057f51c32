#include "actions/mw_cluster_access.h"

#include "actions/ctx/context.h"
#include "models/user_cluster_link.h"

namespace actions {

const base::Error& ErrNotLinked() {
  static const base::Error err = base::Error::Http(403, "You are not linked to this cluster");
  return err;
}

ctx::Handler MW_RequireClusterAccess(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    const models::User* user = c.CurrentUser();
    if (user == nullptr || user->Admin) return next(c);
    models::Tx* tx = c.TX();
    if (tx == nullptr) return base::Error::New("the request has no store transaction");
    // The cluster the request is served for; the path's own while no
    // cluster is registered.
    auto served = c.ServedProduct();
    if (!served) return served.error();
    const std::string id = *served != nullptr ? (*served)->ClusterID : c.PathParam("cluster_id");
    if (id.empty()) return next(c);
    auto link = models::FindUserClusterLink(*tx, user->ID, id);
    if (!link && link.error().Is(models::kErrNoRows)) {
      // The refusal's page ("403") says why and whom to ask.
      c.Set("not_linked", true);
      return ErrNotLinked();
    }
    if (!link) return link.error();
    c.SetCheckedLink(std::move(*link));
    return next(c);
  };
}

}  // namespace actions
