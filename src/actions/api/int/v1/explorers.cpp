#include "actions/api/int/v1/explorers.h"

#include <fmt/format.h>

#include "actions/api/int/v1/support.h"
#include "actions/ctx/context.h"
#include "actions/ctx/json_error.h"
#include "config/load/load.h"
#include "models/explorer.h"
#include "models/product.h"
#include "models/json.h"
#include "models/mapper.h"
#include "models/user_cluster_link.h"
#include "models/where.h"

namespace actions::api::int_::v1 {

namespace {

using support::Answer;

// The request's transaction and the explorer the path names, when the
// signed-in user owns it (else the store's not-found error).
struct Owned {
  models::Tx* tx = nullptr;
  models::Explorer explorer;
};

base::Result<Owned> OwnExplorer(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return base::Fail(ctx::ErrNoTx);
  auto me = support::SignedIn(c);
  if (!me) return base::Fail(me.error());
  auto id = support::PathID(c, "explorer_id");
  if (!id) return base::Fail(id.error());
  auto e = models::First<models::Explorer>(*tx, "id = ? AND user_id = ?", {*id, me->ID});
  if (!e) return base::Fail(e.error());
  return Owned{tx, std::move(*e)};
}

// An explorer larger than the configured size is refused whole: the store
// keeps what the browser sends, so the size bounds what one save may cost.
base::Error CheckSize(const models::Explorer& e) {
  const long long max = config::Config.Explorers.MaxBytes;
  const std::size_t size = e.Data.size() + e.Name.size() + e.ClusterID.size();
  if (max <= 0 || size <= static_cast<std::size_t>(max)) return {};
  return base::Error::Http(413, fmt::format("The explorer is too large to save: {} bytes, at most {} are kept.",
                                            size, max));
}

// A user keeps at most the configured number of explorers, over all clusters.
// Saves of one user count under a lock of that user's, so a burst of them
// at once keeps to the number too.
base::Error CheckRoomFor(models::Tx& tx, std::int64_t user_id) {
  const long long max = config::Config.Explorers.MaxPerUser;
  if (max <= 0) return {};
  auto n = models::CountLocked(tx, fmt::format("explorers of user {}", user_id), "explorers", "user_id = ?",
                               {user_id});
  if (!n) return n.error();
  if (*n < max) return {};
  return base::Error::Http(409, fmt::format("You already keep {} saved explorers, the most allowed; delete one "
                                            "before saving another.",
                                            max));
}

// An explorer is tagged only with a cluster its user may see: any for an
// administrator, else one the user is linked to. An empty cluster ID tags
// none.
base::Error CheckTag(models::Tx& tx, const models::User& me, const std::string& cluster_id) {
  static const base::Error refused =
      base::Error::Http(403, "An explorer can be saved only for a cluster you are linked to.");
  if (me.Admin || cluster_id.empty()) return {};
  auto linked = models::LinkedToCluster(tx, me.ID, cluster_id);
  if (!linked) return linked.error();
  return *linked ? base::Error() : refused;
}

}  // namespace

base::Error ExplorersCreate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  models::Explorer e;
  if (base::Error err = support::BindJSON(c, e)) return err;
  e.ID = 0;
  e.UserID = me->ID;
  if (base::Error err = CheckTag(*tx, *me, e.ClusterID)) return err;
  if (base::Error err = CheckSize(e)) return err;
  if (validate::Errors errs = e.Validate(); errs.HasAny()) return ctx::ValidationFailed(400, errs);
  if (base::Error err = CheckRoomFor(*tx, me->ID)) return err;
  if (base::Error err = models::Create(*tx, e)) return err;
  return Answer(c, 201, e);
}

base::Error ExplorersIndex(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  auto list = models::All<models::Explorer>(
      *tx, models::Where(tx->dialect()).Text("cluster_id", models::IDToStore(c.Param("cluster_id"))).And("user_id = ?", {me->ID}));
  if (!list) return list.error();
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : *list) j.push_back(e);
  return Answer(c, 200, j);
}

base::Error ExplorersShow(ctx::Context& c) {
  auto own = OwnExplorer(c);
  if (!own) return own.error();
  return Answer(c, 200, own->explorer);
}

base::Error ExplorersUpdate(ctx::Context& c) {
  auto own = OwnExplorer(c);
  if (!own) return own.error();
  models::Explorer& e = own->explorer;
  const models::Explorer stored = e;
  if (base::Error err = support::BindJSON(c, e)) return err;
  e.ID = stored.ID;
  e.UserID = stored.UserID;
  e.CreatedAt = stored.CreatedAt;
  if (e.ClusterID != stored.ClusterID) {
    auto me = support::SignedIn(c);
    if (!me) return me.error();
    if (base::Error err = CheckTag(*own->tx, *me, e.ClusterID)) return err;
  }
  if (base::Error err = CheckSize(e)) return err;
  if (validate::Errors errs = e.Validate(); errs.HasAny()) return ctx::ValidationFailed(400, errs);
  if (base::Error err = models::Update(*own->tx, e)) return err;
  return Answer(c, 200, e);
}

base::Error ExplorersDestroy(ctx::Context& c) {
  auto own = OwnExplorer(c);
  if (!own) return own.error();
  if (base::Error err = models::Destroy(*own->tx, own->explorer)) return err;
  return c.NoContent(204);
}

}  // namespace actions::api::int_::v1
