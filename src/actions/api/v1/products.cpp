#include "actions/api/v1/products.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "actions/ctx/context.h"
#include "actions/ctx/json_binder.h"
#include "actions/ctx/json_error.h"
#include "http/client/call_deadline.h"
#include "metamaster/limits.h"
#include "metamaster/node_url.h"
#include "metamaster/registration_sender.h"
#include "metamaster/service.h"
#include "models/json.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/store_errors.h"
#include "models/where.h"
#include "reverb/client_address.h"
#include "validate/errors.h"

namespace actions::api::v1 {

namespace {

const base::Error kErrNoRegistry = base::Error::New("the cluster service is not running");

// The registry's refusal as the caller sees it: what it sent and why it was
// refused, nothing of the console's own state.
base::Error Refused(const base::Error& err) {
  if (int status = err.HttpStatus(); status != 0)
    return ctx::JSONError(status, web::ErrorJSON(err.Text()), err);
  return err;
}

// True when the registration repeats what the store holds of its node.
bool Unchanged(const models::Product& stored, const models::Product& p) {
  return stored.Host == p.Host && stored.AdminURL == p.AdminURL && stored.Version == p.Version;
}

// The answer of a registration: 201 with the node's row as stored.
base::Error Stored(ctx::Context& c, const models::Product& row) {
  nlohmann::ordered_json j = row;
  return c.JSON(201, j.dump());
}

}  // namespace

base::Error ProductsCreate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  models::Product p;
  ctx::JSONBinder<models::Product> binder(p);
  if (base::Error err = c.Bind(binder)) return err;

  // What can be checked without the store is checked before the cluster is
  // reached, so a row that cannot be stored connects nothing.
  validate::Errors errs = p.validateCommon(*tx);
  base::Result<metamaster::NodeURL> url = metamaster::ParseNodeURL(p.Host);
  if (!p.Host.empty() && !url) {
    errs.Add("host", "Host is not an http or https URL: " + url.error().Text());
  } else if (url) {
    // The node's origin and nothing more is what is stored as its address.
    url = metamaster::ParseNodeOrigin(p.Host);
    if (!url)
      errs.Add("host", "Host must be the node's origin (scheme://host:port, at most the path \"/\", no query, "
                       "fragment or user information): " + url.error().Text());
  }
  // One spelling per cluster: the ID as the nodes report it, nothing else.
  auto cluster_id = models::ParseReportedID(p.ClusterID);
  if (!p.ClusterID.empty() && !cluster_id)
    errs.Add("cluster_id", "ClusterID must be the cluster's ID as its nodes report it: " + cluster_id.error().Text());
  if (errs.HasAny()) return ctx::ValidationFailed(422, errs);

  // What the store holds of the cluster, read before the store is let go.
  auto stored = models::All<models::Product>(*tx, models::IDIs(*tx, "cluster_id", p.ClusterID));
  if (!stored) return stored.error();
  const auto same = std::find_if(stored->begin(), stored->end(), [&](const models::Product& row) {
    return row.NodeID == p.NodeID && row.Name == p.Name;
  });
  const bool unchanged = same != stored->end() && Unchanged(*same, p);

  std::shared_ptr<metamaster::Service> registry = metamaster::M;
  if (!registry) return kErrNoRegistry;
  if (base::Error err = tx->Suspend()) return err;
  // Whatever the registration asks of nodes and name servers (the sender's
  // host looked up, the node's snapshot, the default roles) ends within
  // the registration time-out, counted from here.
  http::client::CallDeadline registration_deadline(
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(metamaster::CurrentLimits().open_timeout));
  const std::string from = reverb::ClientAddress(c.Request());
  const bool tls = url->Scheme == "https";
  if (stored->empty() || unchanged) {
    // A new cluster is connected through the node; a node that registers
    // again as it is stored is answered from the cluster's meta data.
    auto added = registry->Register(*cluster_id, url->Host, tls, url->Redacted(), from);
    if (!added) return Refused(added.error());
    if (unchanged) return Stored(c, *same);
  } else {
    // A change to a stored cluster: only its own node, reached as the
    // registration says, may make it. Who sent it is checked first, so that
    // no one else learns from the answer whether the cluster lists a host.
    if (base::Error err = metamaster::CheckSentByNode(from, url->Hostname()))
      return Refused(err);
    std::optional<std::uint64_t> new_node;
    const bool known_node = std::any_of(stored->begin(), stored->end(),
                                        [&](const models::Product& row) { return row.NodeID == p.NodeID; });
    if (!known_node) {
      auto node = models::ParseReportedID(p.NodeID);
      if (!node) return Refused(metamaster::ErrNodeNotListed);
      new_node = *node;
    }
    if (base::Error err = registry->VerifyNode(*cluster_id, url->Host, tls, url->Redacted(), new_node, from))
      return Refused(err);
    // A new row of the cluster is listed under the cluster's name.
    p.DisplayName = stored->front().DisplayName;
  }

  // Another registration of the node (the node asking again while this one
  // waited on the cluster) may have stored its row since the read above. A
  // registration identical to that row is the repeat it is: answered with
  // the stored row, left as it is. Any other is written over it, as
  // CreateOrUpdate writes a stored node's row; one that loses the race to
  // insert the row (the store keeps one row per node: NodeTaken) is judged
  // the same way against the row that won.
  auto now = p.StoredRow(*tx);
  if (!now && !now.error().Is(models::kErrNoRows)) return now.error();
  if (now && Unchanged(*now, p)) return Stored(c, *now);
  auto [verrs, err] = p.CreateOrUpdate(*tx);
  if (err) return err;
  if (models::Product::NodeTaken(verrs)) {
    auto won = p.TakenRow(*tx);
    if (!won && !won.error().Is(models::kErrNoRows)) return won.error();
    if (won && Unchanged(*won, p)) return Stored(c, *won);
    if (won) {
      p.ID = won->ID;
      p.DisplayName = won->DisplayName;
      std::tie(verrs, err) = p.Update(*tx);
      if (err) return err;
    }
  }
  if (verrs.HasAny()) return ctx::ValidationFailed(422, verrs);
  return Stored(c, p);
}

ctx::Handler MW_RegistrationNetworks(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    if (base::Error err = metamaster::CheckRegistrationNetwork(reverb::ClientAddress(c.Request())))
      return Refused(err);
    return next(c);
  };
}

}  // namespace actions::api::v1
