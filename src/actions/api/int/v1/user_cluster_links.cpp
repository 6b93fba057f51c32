#include "actions/api/int/v1/user_cluster_links.h"

#include <functional>
#include <string>
#include <vector>

#include "actions/api/int/v1/support.h"
#include "actions/ctx/cluster_changes.h"
#include "actions/ctx/context.h"
#include "actions/ctx/json_error.h"
#include "models/json.h"
#include "models/mapper.h"
#include "models/user_cluster_link.h"
#include "models/where.h"

namespace actions::api::int_::v1 {

namespace {

using support::Answer;

// A console user has one link per cluster. A MySQL store's unique index also
// takes another spelling of a linked cluster's ID (letter case, trailing
// blanks) for the same cluster and refuses the link.
const base::Error kErrLinkTaken = base::Error::Http(409, "That console user already has a link to this cluster.");

// The error of a link's write: the unique index's refusal as kErrLinkTaken.
base::Error LinkWriteError(const base::Error& err) { return err.Is(models::kErrUniqueViolation) ? kErrLinkTaken : err; }

nlohmann::ordered_json LinksJSON(const models::UserClusterLinks& links) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& l : links) list.push_back(l);
  return list;
}

// Binds a list of links and creates or changes each after `complete` has
// filled in what the path gives. Answers 201 with the links as stored, or
// 400 for the first invalid entry.
base::Error CreateLinks(ctx::Context& c, const std::function<void(models::UserClusterLink&)>& complete) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  models::UserClusterLinks links;
  if (base::Error err = support::BindJSON(c, links)) return err;
  for (auto& link : links) {
    link.ID = 0;
    complete(link);
  }
  auto [errs, err] = models::CreateOrUpdateUserClusterLinks(*tx, links);
  if (err) return LinkWriteError(err);
  if (errs.HasAny()) return ctx::ValidationFailed(400, errs);
  for (const auto& link : links) ctx::LinksAdded(c, link.ClusterID);
  return Answer(c, 201, LinksJSON(links));
}

// The cluster whose links the request reads: the path's for an
// administrator; for anyone else the cluster the request is served for, the
// one the cluster access check let him see (the path's cluster when it is
// registered, else the first registered one), so that the links of a
// cluster ID no longer registered are not read through another cluster's
// access.
base::Result<std::string> ReadClusterID(ctx::Context& c) {
  const models::User* me = c.CurrentUser();
  if (me != nullptr && me->Admin) return c.Param("cluster_id");
  auto served = c.ServedProduct();
  if (!served) return base::Fail(served.error());
  return *served != nullptr ? (*served)->ClusterID : c.Param("cluster_id");
}

base::Error Exec(ctx::Context& c, std::string_view sql, const std::vector<models::Value>& args) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  if (base::Error err = tx->Exec(sql, args)) return err;
  return c.NoContent(200);
}

}  // namespace

base::Error UserClusterLinksIndex(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto cluster_id = ReadClusterID(c);
  if (!cluster_id) return cluster_id.error();
  auto links = models::All<models::UserClusterLink>(*tx, models::IDIs(*tx, "cluster_id", *cluster_id));
  if (!links) return links.error();
  return Answer(c, 200, LinksJSON(*links));
}

base::Error UserClusterLinksCreate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  models::UserClusterLink link;
  if (base::Error err = support::BindJSON(c, link)) return err;
  link.ID = 0;
  auto [errs, err] = models::CreateOrUpdateUserClusterLink(*tx, link);
  if (err) return LinkWriteError(err);
  if (errs.HasAny()) return ctx::ValidationFailed(400, errs);
  ctx::LinksAdded(c, link.ClusterID);
  return Answer(c, 201, link);
}

base::Error UserClusterLinksUpdate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto id = support::PathID(c, "user_cluster_link_id");
  if (!id) return id.error();
  auto link = models::First<models::UserClusterLink>(*tx, "id = ?", {*id});
  if (!link) return link.error();
  const models::UserClusterLink stored = *link;
  if (base::Error err = support::BindJSON(c, *link)) return err;
  link->ID = stored.ID;
  link->CreatedAt = stored.CreatedAt;
  validate::Errors errs = link->Validate();
  if (errs.HasAny()) return ctx::ValidationFailed(400, errs);
  auto [rerrs, rerr] = link->ValidateReferences(*tx);
  if (rerr) return rerr;
  if (rerrs.HasAny()) return ctx::ValidationFailed(400, rerrs);
  // The link may move to another cluster, which may leave its old one
  // without any.
  if (link->ClusterID != stored.ClusterID) {
    ctx::LinksRemoved(c);
    ctx::LinksAdded(c, link->ClusterID);
  }
  if (base::Error err = models::Update(*tx, *link)) return LinkWriteError(err);
  return Answer(c, 200, *link);
}

base::Error UserClusterLinksDestroy(ctx::Context& c) {
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  auto id = support::ParseID(c.Param("user_cluster_link_id"));
  if (!id) return c.NoContent(200);  // names no link: nothing to delete
  ctx::LinksRemoved(c);
  return Exec(c, "delete from user_cluster_links where id = ? and user_id != ?", {*id, me->ID});
}

base::Error BatchUserClusterLinksIndex(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto cluster_id = ReadClusterID(c);
  if (!cluster_id) return cluster_id.error();
  auto links = models::All<models::UserClusterLink>(
      *tx, models::Where(tx->dialect()).Text("cluster_user", c.Param("cluster_user")).ID("cluster_id", *cluster_id));
  if (!links) return links.error();
  models::Users users;
  if (!links->empty()) {
    std::string in = "id in (";
    std::vector<models::Value> ids;
    for (const auto& l : *links) {
      in += ids.empty() ? "?" : ", ?";
      ids.emplace_back(l.UserID);
    }
    in += ")";
    auto found = models::All<models::User>(*tx, in, ids);
    if (!found) return found.error();
    users = std::move(*found);
    (void)models::DecorateUsers(*tx, users);
  }
  // A member of the cluster sees what the account screen shows of them.
  const models::User* me = c.CurrentUser();
  const bool member = me == nullptr || !me->Admin;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& u : users) {
    if (member)
      list.push_back(support::UserForMember(u, *cluster_id));
    else
      list.push_back(support::UserForAdmin(u, me->ID));
  }
  return Answer(c, 200, list);
}

base::Error BatchUserClusterLinksCreate(ctx::Context& c) {
  const std::string cluster_id = c.Param("cluster_id");
  const std::string cluster_user = c.Param("cluster_user");
  return CreateLinks(c, [&](models::UserClusterLink& link) {
    link.ClusterID = cluster_id;
    link.ClusterUser = cluster_user;
  });
}

base::Error BatchUserClusterLinksDestroy(ctx::Context& c) {
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  ctx::LinksRemoved(c);
  if (base::Error err = models::DeleteClusterUserLinks(*tx, c.Param("cluster_id"), c.Param("cluster_user"), me->ID))
    return err;
  return c.NoContent(200);
}

base::Error UserClusterLinksBatchCreate(ctx::Context& c) {
  auto id = support::ParseID(c.Param("user_id"));
  if (!id)
    return base::Error::Http(400, "\"" + c.Param("user_id") + "\" is not a user ID");
  const std::int64_t user_id = *id;
  return CreateLinks(c, [user_id](models::UserClusterLink& link) { link.UserID = user_id; });
}

}  // namespace actions::api::int_::v1
