#include "actions/api/int/v1/explorers.h"

#include "actions/api/int/v1/support.h"
#include "models/explorer.h"
#include "models/json.h"
#include "models/mapper.h"

namespace actions::api::int_::v1 {

namespace {

using support::Answer;
using support::Console;

// The signed-in user's explorer named by the path.
base::Result<models::Explorer> OwnExplorer(ctx::Context& cc, models::Tx& tx, std::int64_t user_id) {
  auto id = support::PathID(cc, "explorer_id");
  if (!id) return base::Fail(id.error());
  return models::First<models::Explorer>(tx, "id = ? AND user_id = ?", {*id, user_id});
}

}  // namespace

base::Error ExplorersCreate(web::Context& c) {
  ctx::Context& cc = Console(c);
  models::Tx* tx = cc.TX();
  if (!tx) return support::ErrNoTx();
  auto me = support::SignedIn(cc);
  if (!me) return cc.HandleError(me.error());
  models::Explorer e;
  if (base::Error err = support::BindJSON(c, e)) return cc.HandleError(err);
  e.ID = 0;
  e.UserID = me->ID;
  if (base::Error err = models::Create(*tx, e)) return cc.HandleError(err);
  return Answer(c, 201, e);
}

base::Error ExplorersIndex(web::Context& c) {
  ctx::Context& cc = Console(c);
  models::Tx* tx = cc.TX();
  if (!tx) return support::ErrNoTx();
  auto me = support::SignedIn(cc);
  if (!me) return cc.HandleError(me.error());
  auto list = models::All<models::Explorer>(*tx, "cluster_id = ? AND user_id = ?", {c.Param("cluster_id"), me->ID});
  if (!list) return cc.HandleError(list.error());
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : *list) j.push_back(e);
  return Answer(c, 200, j);
}

base::Error ExplorersShow(web::Context& c) {
  ctx::Context& cc = Console(c);
  models::Tx* tx = cc.TX();
  if (!tx) return support::ErrNoTx();
  auto me = support::SignedIn(cc);
  if (!me) return cc.HandleError(me.error());
  auto e = OwnExplorer(cc, *tx, me->ID);
  if (!e) return cc.HandleError(e.error());
  return Answer(c, 200, *e);
}

base::Error ExplorersUpdate(web::Context& c) {
  ctx::Context& cc = Console(c);
  models::Tx* tx = cc.TX();
  if (!tx) return support::ErrNoTx();
  auto me = support::SignedIn(cc);
  if (!me) return cc.HandleError(me.error());
  auto e = OwnExplorer(cc, *tx, me->ID);
  if (!e) return cc.HandleError(e.error());
  const models::Explorer stored = *e;
  if (base::Error err = support::BindJSON(c, *e)) return cc.HandleError(err);
  e->ID = stored.ID;
  e->UserID = stored.UserID;
  e->CreatedAt = stored.CreatedAt;
  if (base::Error err = models::Update(*tx, *e)) return cc.HandleError(err);
  return Answer(c, 200, *e);
}

base::Error ExplorersDestroy(web::Context& c) {
  ctx::Context& cc = Console(c);
  models::Tx* tx = cc.TX();
  if (!tx) return support::ErrNoTx();
  auto me = support::SignedIn(cc);
  if (!me) return cc.HandleError(me.error());
  auto e = OwnExplorer(cc, *tx, me->ID);
  if (!e) return cc.HandleError(e.error());
  if (base::Error err = models::Destroy(*tx, *e)) return cc.HandleError(err);
  return c.NoContent(204);
}

}  // namespace actions::api::int_::v1
