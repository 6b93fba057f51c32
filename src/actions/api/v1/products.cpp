#include "actions/api/v1/products.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "actions/ctx/context.h"
#include "actions/ctx/json_binder.h"
#include "actions/ctx/json_error.h"
#include "metamaster/node_url.h"
#include "metamaster/service.h"
#include "models/json.h"
#include "models/product.h"
#include "validate/errors.h"

namespace actions::api::v1 {

namespace {

const base::Error kErrNoRegistry = base::Error::New("the cluster service is not running");

// 422 with the validation collection of a cluster ID that is no number.
const base::Error kErrClusterIDNotNumber = ctx::JSONError(
    422, nlohmann::json{{"errors", {{"cluster_id", {"ClusterID is not a 64-bit decimal number"}}}}}.dump());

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
  if (!p.Host.empty() && !url) errs.Add("host", "Host is not an http or https URL: " + url.error().Text());
  if (errs.HasAny()) return ctx::ValidationFailed(422, errs);

  models::Cluster claimed;
  claimed.ClusterID = p.ClusterID;
  auto cluster_id = claimed.Uint64();
  if (!cluster_id) return kErrClusterIDNotNumber;

  std::shared_ptr<metamaster::Service> registry = metamaster::M;
  if (!registry) return kErrNoRegistry;
  if (base::Error err = tx->Suspend()) return err;
  auto added = registry->Register(*cluster_id, url->Host, url->Scheme == "https", url->Redacted());
  if (!added) {
    const base::Error& err = added.error();
    // The caller learns what it sent and why it was refused, nothing of the
    // console's own state.
    if (int status = err.HttpStatus(); status != 0)
      return ctx::JSONError(status, nlohmann::json{{"error", err.Text()}}.dump(), err);
    return err;
  }

  auto [verrs, err] = p.CreateOrUpdate(*tx);
  if (err) return err;
  if (verrs.HasAny()) return ctx::ValidationFailed(422, verrs);
  nlohmann::ordered_json j = p;
  return c.JSON(201, j.dump());
}

}  // namespace actions::api::v1
