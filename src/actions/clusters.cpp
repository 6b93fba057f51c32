#include "actions/clusters.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/ctx/cluster_changes.h"
#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/mw_auth.h"
#include "dravenite/meta/permission.h"
#include "jobs/service.h"
#include "kestrodb/services/meta/data.h"
#include "models/database_form.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/rebalance.h"
#include "metamaster/service.h"
#include "models/user_cluster_link.h"
#include "models/where.h"

namespace actions {
namespace {

using dravenite::meta::Permission;

const base::Error kErrNoJobs = base::Error::New("the job queue is not running");

}  // namespace

base::Result<bool> mayChangeCluster(ctx::Context& c, metamaster::Client& client, Permission perm) {
  return ctx::MayChangeCluster(c, c.Param("cluster_id"), client, kClusterResource, perm);
}

base::Error ClustersRebalance(ctx::Context& c) {
  auto client = c.MetaClient();
  if (!client) return client.error();
  std::shared_ptr<jobs::Service> queue = c.Jobs();
  if (queue == nullptr) return kErrNoJobs;
  const models::User* user = c.CurrentUser();
  if (user == nullptr) return ErrUnauthorizedAccess();

  // The signed-in user's link to a cluster user of the path's cluster.
  auto link = c.FindLink(user->ID, c.Param("cluster_id"));
  if (!link) return link.error();
  // The store is not held while the meta nodes are asked for the
  // permission and the cluster's nodes and shards.
  if (base::Error err = c.ReleaseStore()) return err;
  auto allowed = (*client)->Authorized(link->ClusterUser, kClusterResource, Permission::Rebalance);
  // A call that failed is answered by the error handler in the request's
  // form, as on the cluster's other pages: a cluster that could not be
  // reached 500, one that ran out of time 504, each in the console's words.
  if (!allowed) return allowed.error();
  if (!*allowed) return ctx::ErrBareUnauthorized;

  // Planned on the placement the copies still queued will leave.
  auto plan = models::PlanRebalance(*client, {}, queue->Outstanding());
  if (!plan) return plan.error();

  // How many jobs were planned, and how many of an earlier plan are still
  // to run, so that the client can say when there is nothing to move and
  // when nothing more is to be planned while copies are queued.
  const std::size_t planned = plan->Replication.size() + plan->Rebalance.size();
  c.Response().Header().Set("Rebalance-Jobs", std::to_string(planned));
  c.Response().Header().Set("Rebalance-Queued", std::to_string(plan->Queued));
  // Restoring copies first, then the moves, as one run of the queue.
  std::thread([queue, batches = std::move(*plan)]() mutable {
    models::QueueRebalance(*queue, std::move(batches));
  }).detach();

  c.Response().Header().Set("Redirect", "tasks");
  return c.String(200, "");
}

base::Error ClustersDestroy(ctx::Context& c) {
  // Every user's link to the cluster goes with it: an administrator's act.
  const models::User* user = c.CurrentUser();
  if (user == nullptr || !user->Admin) return ErrUnauthorized();
  models::Tx* tx = c.TX();
  if (tx == nullptr) return ctx::ErrNoTx;
  auto row = models::First<models::Product>(*tx, models::IDIs(*tx, "cluster_id", c.Param("cluster_id")));
  if (!row) return row.error();
  // Every node's row goes, and the registry lets the cluster go once that is
  // stored: its nodes may then register again, from new addresses too. The
  // registry entry is the cluster's only under the store's own spelling of
  // its ID; rows under another spelling of the same number never had one.
  // The user links spelled as the rows go with them, so that whoever
  // registers the ID next is linked to nobody (saved explorers stay).
  if (base::Error err =
          models::ExecWhere(*tx, "delete from products", {}, models::IDIs(*tx, "cluster_id", row->ClusterID)))
    return err;
  if (base::Error err = models::DeleteUserClusterLinks(*tx, row->ClusterID)) return err;
  if (base::Error err = tx->Suspend()) return err;
  models::Cluster gone;
  gone.ClusterID = row->ClusterID;
  if (auto id = gone.Uint64(); id && std::to_string(*id) == row->ClusterID && metamaster::M)
    metamaster::M->Remove(*id);
  c.Session.Delete("active_cluster");
  if (base::Error err = c.Session.Save()) c.Error(err);
  return c.Redirect(301, "/");
}

std::pair<validate::Errors, base::Error> createDatabase(ctx::Context& c) {
  models::DatabaseForm form =
      models::NewDatabaseForm([&c](std::string_view name) { return c.Param(name); });
  if (form.Errors.HasAny()) return {form.Errors, {}};

  kestrodb::services::meta::RetentionPolicyInfo policy;
  policy.Name = form.RententionPolicy;
  policy.Duration = form.Duration;
  policy.ReplicaN = form.ReplicationFactor;

  // The path's cluster itself: never the first one in its place.
  const std::string cluster_id = c.Param("cluster_id");
  auto client = ctx::ClusterClient(c, cluster_id);
  if (!client) return {form.Errors, client.error()};
  auto allowed = ctx::MayChangeCluster(c, cluster_id, **client, kClusterResource, Permission::CreateDatabase);
  if (!allowed) return {form.Errors, allowed.error()};
  if (!*allowed) return {form.Errors, ErrUnauthorized()};
  // The store is not held while the meta nodes carry out the command.
  if (base::Error err = c.ReleaseStore()) return {form.Errors, err};
  auto created = (*client)->CreateDatabaseWithRetentionPolicy(form.Name, policy);
  if (!created) return {form.Errors, created.error()};
  return {form.Errors, {}};
}

base::Error SignupDatabaseCreate(ctx::Context& c) {
  auto [errors, err] = createDatabase(c);
  if (errors.HasAny()) {
    c.Set("validation_errors", errors);
    return c.HTML(400, "signup/setup_database");
  }
  if (int status = ctx::DatabaseRefusalStatus(err)) {
    // The cluster refused: the form again, with its reason.
    c.Set("refusal", err.Text());
    return c.HTML(status, "signup/setup_database");
  }
  if (err) return err;
  return c.Redirect(302, "/");
}

base::Error DatabaseQueries(ctx::Context& c) {
  auto client = c.MetaClient();
  if (!client) return client.error();
  // The screen is served once the cluster's control API has answered: a
  // cluster that does not answer gets the error page instead. The store is
  // not held while it is asked.
  if (base::Error err = c.ReleaseStore()) return err;
  auto cluster = (*client)->ShowCluster();
  if (!cluster) return cluster.error();
  return c.HTML(200, "react/entry");
}

}  // namespace actions
