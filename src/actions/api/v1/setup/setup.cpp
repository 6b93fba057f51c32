#include "actions/api/v1/setup/setup.h"

#include <nlohmann/json.hpp>

#include <string>

#include "actions/ctx/cluster_changes.h"
#include "actions/ctx/context.h"
#include "actions/ctx/json_binder.h"
#include "actions/ctx/json_error.h"
#include "models/cluster_name.h"
#include "models/display_name.h"
#include "models/json.h"
#include "metamaster/service.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/store_errors.h"
#include "models/user.h"
#include "models/where.h"
#include "validate/errors.h"

namespace actions::api::v1::setup {

namespace {

using ctx::JSONBinder;

struct ClusterUserBody {
  std::string cluster_id;
  std::string username;
  std::string password;
};

void from_json(const nlohmann::json& j, ClusterUserBody& b) {
  b.cluster_id = j.value("cluster_id", "");
  b.username = j.value("username", "");
  b.password = j.value("password", "");
}

// The cluster name of the setup's last step.
struct DisplayNameBody {
  std::string display_name;
};

void from_json(const nlohmann::json& j, DisplayNameBody& b) { b.display_name = j.value("display_name", ""); }

// The body's cluster ID in its one spelling, as links and registration take
// it; any other text is the body's mistake.
base::Result<std::uint64_t> ParseClusterID(std::string_view text) {
  auto id = models::ParseReportedID(text);
  if (!id)
    return base::Fail(
        base::Error::Http(400, "the cluster ID must be written as the console lists it: " + id.error().Text()));
  return id;
}

// Counts the console users under the setup lock, which the request's
// transaction then holds until it ends: a second setup request waits until
// the first one's user is committed, and then sees it.
base::Result<std::int64_t> CountUsersLocked(models::Tx& tx) { return models::CountLocked(tx, "setup", "users"); }

}  // namespace

const base::Error& ErrLockedDown() {
  static const base::Error err = base::Error::Http(401, "This API has been locked down!");
  return err;
}

ctx::Handler MW_LockDown(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    models::Tx* tx = c.TX();
    if (!tx) return ctx::ErrNoTx;
    auto users = CountUsersLocked(*tx);
    if (!users) return users.error();
    if (*users > 0) return ErrLockedDown();
    return next(c);
  };
}

base::Error AdminCreate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  models::User u;
  JSONBinder<models::User> binder(u);
  if (base::Error err = c.Bind(binder)) return err;
  // The body chooses none of the stored bookkeeping.
  u.ID = 0;
  u.Hash.clear();
  u.InviteNonce.clear();
  u.CreatedAt = {};
  u.UpdatedAt = {};
  u.Admin = true;

  auto [errs, err] = models::CreateUser(*tx, u);
  if (err) return err;
  if (errs.HasAny()) return ctx::ValidationFailed(400, errs);
  models::UserClusterLinks links = u.ClusterLinks;
  for (models::UserClusterLink& link : links) {
    link.ID = 0;
    link.UserID = u.ID;
  }
  auto [lerrs, lerr] = models::CreateOrUpdateUserClusterLinks(*tx, links);
  // Two links to one cluster (on MySQL, to two spellings of its ID that
  // its unique index takes for one) are the body's mistake.
  if (lerr && lerr.Is(models::kErrUniqueViolation)) {
    validate::Errors taken;
    taken.Add("cluster_links", "That console user already has a link to this cluster.");
    return ctx::ValidationFailed(400, taken);
  }
  if (lerr) return lerr;
  if (lerrs.HasAny()) return ctx::ValidationFailed(400, lerrs);
  for (const auto& link : links) ctx::LinksAdded(c, link.ClusterID);
  // The administrator stays the console's own: no cluster is sent his
  // account or password hash (a cluster registered by anyone may be
  // connected by now).
  if (base::Error err = c.Login(u)) return err;
  // The user as bound and created, "password" and "confirmation" as sent;
  // the administrator reads the record as administrators do.
  nlohmann::ordered_json j;
  models::UserJSONForInviter(j, u, u.ID);
  return c.JSON(201, j.dump());
}

base::Error ClusterUserCreate(ctx::Context& c) {
  ClusterUserBody body;
  JSONBinder<ClusterUserBody> binder(body);
  if (base::Error err = c.Bind(binder)) return err;
  auto id = ParseClusterID(body.cluster_id);
  if (!id) return id.error();
  // The cluster keeps the password; it gets the console's password rule.
  if (validate::Errors errs = models::ValidateNewPassword(body.password); errs.HasAny())
    return ctx::ValidationFailed(400, errs);
  if (validate::Errors errs = models::ValidateClusterName("Username", body.username); errs.HasAny())
    return ctx::ValidationFailed(400, errs);
  std::shared_ptr<metamaster::Service> registry = metamaster::M;
  if (!registry) return metamaster::ErrClusterNotFound;
  auto client = registry->Get(*id);
  if (!client) return client.error();
  // The store is not held while the meta nodes create the user.
  if (base::Error err = c.ReleaseStore()) return err;
  // The step may come again with the same user (Back from the last step,
  // then Next): a user of that name that holds every permission and has
  // this password is taken as made, since it is what the first try made.
  // Any other user of that name is refused rather than taken over, its
  // permissions told only to someone who gives its password; wrong
  // passwords count as failed sign-ins (MW_SetupGuessThrottle wraps the
  // route).
  if (base::Error err = (*client)->EnsureGlobalAdmin(body.username, body.password)) return err;
  return c.NoContent(201);
}

base::Error ClusterUpdate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto p = models::First<models::Product>(*tx, models::IDIs(*tx, "cluster_id", c.Param("cluster_id")));
  if (!p) return p.error();
  // Nobody has signed in yet: the body names the cluster and nothing else
  // (its addresses are what its nodes registered).
  DisplayNameBody body;
  JSONBinder<DisplayNameBody> binder(body);
  if (base::Error err = c.Bind(binder)) return err;
  p->DisplayName = body.display_name;
  if (validate::Errors errs = models::ValidateDisplayName(p->DisplayName); errs.HasAny())
    return ctx::ValidationFailed(400, errs);
  p->UpdatedAt = models::Now();
  if (base::Error err = tx->Exec("update products set display_name = ?, updated_at = ? where id = ?",
                                 {p->DisplayName, p->UpdatedAt, p->ID}))
    return err;
  nlohmann::ordered_json j = *p;
  return c.JSON(201, j.dump());
}

}  // namespace actions::api::v1::setup
