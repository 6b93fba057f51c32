#include "actions/mw_cluster_access.h"

#include "actions/ctx/context.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/user_cluster_link.h"

namespace actions {

namespace {

// The cluster ID a request with the path's `path_id` is served for; the
// path's own while no cluster is registered (empty without one).
base::Result<std::string> ServedClusterID(models::Tx& tx, const std::string& path_id) {
  auto row = models::First<models::Product>(tx, "cluster_id = ?", {path_id});
  if (!row && row.error().Is(models::kErrNoRows)) row = models::First<models::Product>(tx);
  if (!row) {
    if (row.error().Is(models::kErrNoRows)) return path_id;
    return base::Fail(row.error());
  }
  return row->ClusterID;
}

}  // namespace

const base::Error& ErrNotLinked() {
  static const base::Error err = base::Error::Http(403, "You are not linked to this cluster");
  return err;
}

base::Result<bool> MaySeeCluster(models::Tx& tx, const models::User& user, const std::string& cluster_id) {
  if (user.Admin) return true;
  return models::LinkedToCluster(tx, user.ID, cluster_id);
}

ctx::Handler MW_RequireClusterAccess(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    const models::User* user = c.CurrentUser();
    if (user == nullptr || user->Admin) return next(c);
    models::Tx* tx = c.TX();
    if (tx == nullptr) return base::Error::New("the request has no store transaction");
    auto id = ServedClusterID(*tx, c.PathParam("cluster_id"));
    if (!id) return id.error();
    if (id->empty()) return next(c);
    auto may = MaySeeCluster(*tx, *user, *id);
    if (!may) return may.error();
    if (!*may) return ErrNotLinked();
    return next(c);
  };
}

}  // namespace actions
