#include "actions/api/int/v1/cluster_users.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "actions/api/int/v1/support.h"
#include "actions/ctx/context.h"
#include "actions/ctx/json_error.h"
#include "http/client/exchange.h"
#include "metamaster/auth_client.h"
#include "metamaster/call_gate.h"
#include "metamaster/client.h"
#include "metamaster/service.h"
#include "models/product.h"
#include "web/url.h"

namespace actions::api::int_::v1 {

namespace {

// `text` quoted as the answers show a name: in double quotes, as given.
std::string Quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// The answer to a failed look-up of the cluster user `name`: what the
// cluster's answer, or its lack, tells about him. A failure of the cluster
// carries its cause, for the log.
base::Error LookupFailed(const base::Error& err, std::string_view name) {
  if (err == metamaster::ErrUnableToFindUser) {
    return ctx::JSONError(404, web::ErrorJSON(fmt::format("The cluster has no user named {}.", Quoted(name))));
  }
  if (err.Is(metamaster::ErrClusterBusy)) return err;
  if (err.Is(metamaster::ErrClusterNotFound)) {
    return ctx::JSONError(503,
                          web::ErrorJSON(fmt::format("The console is not connected to this cluster yet, so it cannot "
                                                     "ask the cluster whether it has a user named {}.",
                                                     Quoted(name))),
                          err);
  }
  if (err.Is(http::client::kErrTimeout)) {
    return ctx::JSONError(504,
                          web::ErrorJSON(fmt::format("The cluster did not answer in time, so the console cannot tell "
                                                     "whether it has a user named {}.",
                                                     Quoted(name))),
                          err);
  }
  return ctx::JSONError(502,
                        web::ErrorJSON(fmt::format("The cluster could not be reached or gave no usable answer, so the "
                                                   "console cannot tell whether it has a user named {}; the console's "
                                                   "log has the details.",
                                                   Quoted(name))),
                        err);
}

}  // namespace

base::Error ClusterUsersShow(ctx::Context& c) {
  auto query = c.Request().Query();
  if (!query) {
    // A NUL byte or text that is not UTF-8 has its own 400; a bad escape
    // is refused the same way.
    if (query.error().HttpStatus() != 0) return query.error();
    return ctx::JSONError(400, web::ErrorJSON(fmt::format("The query does not read: {}.", query.error().Text())));
  }
  const std::string name(query->Get("name"));
  if (name.empty()) {
    return ctx::JSONError(400, web::ErrorJSON("Name the cluster user to look up in the parameter \"name\"."));
  }
  // The path's own cluster: the cluster look-up would serve the first
  // registered one for an ID nobody registered, whose users say nothing of
  // this one.
  const std::string cluster_id = c.PathParam("cluster_id");
  auto served = c.ServedProduct();
  if (!served) return served.error();
  if (*served == nullptr || (*served)->ClusterID != cluster_id) {
    return ctx::JSONError(
        404, web::ErrorJSON(fmt::format("No cluster with the ID {} is registered in this console.", Quoted(cluster_id))));
  }
  auto client = support::CurrentClient(c);
  if (!client) return LookupFailed(client.error(), name);
  // The store is not held while the cluster is asked.
  if (base::Error err = c.ReleaseStore()) return err;
  auto user = (*client)->User(name);
  if (!user) return LookupFailed(user.error(), name);
  nlohmann::ordered_json j{{"name", user->Name}};
  if (!user->Permissions.empty()) j["permissions"] = user->Permissions;
  return support::Answer(c, 200, j);
}

}  // namespace actions::api::int_::v1
