/*
 * Changes to a cluster pass through here in stages: ClusterClient resolves the ID through the
 * store and then the registry, MayChangeCluster decides from the user's link and the meta nodes,
 * and DatabaseRefusalStatus turns a refusal into a status. LinksAdded and LinksRemoved queue
 * registry updates that run only if the transaction commits.
 */
#include "actions/ctx/cluster_changes.h"

#include <fmt/format.h>

#include "actions/ctx/after_commit.h"
#include "actions/ctx/context.h"
#include "dravenite/meta/command_refused.h"
#include "kestrodb/services/meta/errors.h"
#include "metamaster/service.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/where.h"

namespace actions::ctx {

const base::Error ErrUnknownCluster = base::Error::Http(404, "Cluster Not Found");

namespace {

base::Error Unknown(std::string_view cluster_id) {
  return base::Error::WithCause(fmt::format("no cluster with the ID {:?} is registered", std::string(cluster_id)),
                                ErrUnknownCluster);
}

}  // namespace

base::Result<std::shared_ptr<metamaster::Client>> ClusterClient(Context& c, std::string_view cluster_id) {
  models::Tx* tx = c.TX();
  if (tx == nullptr) return base::Fail(ErrNoTx);
  auto row = models::First<models::Product>(*tx, models::IDIs(*tx, "cluster_id", cluster_id));
  // Only a missing row becomes the 404; a store failure keeps its own error, so an outage is not
  // reported as an unknown cluster.
  if (!row) return base::Fail(row.error().Is(models::kErrNoRows) ? Unknown(cluster_id) : row.error());
  models::Cluster cluster;
  static_cast<models::Product&>(cluster) = *row;
  auto id = cluster.Uint64();
  if (!id || !metamaster::M) return base::Fail(Unknown(cluster_id));
  auto client = metamaster::M->Get(*id);
  if (!client || !*client) return base::Fail(Unknown(cluster_id));
  return *client;
}

base::Result<bool> MayChangeCluster(Context& c, std::string_view cluster_id, metamaster::Client& client,
                                    std::string_view resource, dravenite::meta::Permission perm) {
  const models::User* user = c.CurrentUser();
  if (user == nullptr) return false;
  if (user->Admin) return true;
  auto link = c.FindLink(user->ID, cluster_id);
  // No link is an answer (false), while a failed lookup is an error the caller must handle
  // separately.
  if (!link) {
    if (link.error().Is(models::kErrNoRows)) return false;
    return base::Fail(link.error());
  }
  // The link was copied out above, so its cluster user stays usable while the transaction is
  // suspended for the call to the meta nodes.
  if (base::Error err = c.ReleaseStore()) return base::Fail(err);
  return client.Authorized(link->ClusterUser, resource, perm);
}

int DatabaseRefusalStatus(const base::Error& err) {
  namespace kmeta = kestrodb::services::meta;
  if (err.Is(kmeta::ErrRetentionPolicyConflict)) return 409;
  if (err.Is(kmeta::ErrRetentionPolicyDurationTooLow)) return 422;
  // A refusal sent by the meta service no longer matches the specific errors by identity, so its
  // text is compared instead: a conflicting or existing policy gives 409, any other refusal 422.
  if (err.Is(dravenite::meta::ErrCommandRefused)) {
    // The meta service's refusal carries only its text.
    const std::string text = err.Text();
    if (text == kmeta::ErrRetentionPolicyConflict.Text() || text == kmeta::ErrRetentionPolicyExists.Text()) return 409;
    return 422;
  }
  return 0;
}

void LinksAdded(Context& c, std::string_view cluster_id) {
  models::Cluster cluster;
  cluster.ClusterID = std::string(cluster_id);
  auto id = cluster.Uint64();
  if (!id) return;
  // The number is captured by value because the view and the local cluster may be gone when the
  // work runs. The registry is looked up at that moment and may be null.
  AfterCommit(c, [id = *id] {
    if (std::shared_ptr<metamaster::Service> registry = metamaster::M) registry->Claim(id);
  });
}

void LinksRemoved(Context& c) {
  AfterCommit(c, [] {
    if (std::shared_ptr<metamaster::Service> registry = metamaster::M) registry->RecheckClaims();
  });
}

}  // namespace actions::ctx
