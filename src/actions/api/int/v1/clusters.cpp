#include "actions/api/int/v1/clusters.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/api/int/v1/login.h"
#include "actions/api/int/v1/support.h"
#include "actions/ctx/context.h"
#include "actions/ctx/json_error.h"
#include "dravenite/meta/control/json.h"
#include "metamaster/service.h"
#include "metamaster/users_reader.h"
#include "models/display_name.h"
#include "models/json.h"
#include "models/linked_clusters.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/where.h"

namespace actions::api::int_::v1 {

namespace {

using support::Answer;

// One entry of the cluster list: the cluster's first products row and its
// cluster users (none when they could not be read, or are not shown).
struct ClusterEntry {
  models::Cluster cluster;
  metamaster::UsersJSON users;
};

// The text of a cluster list answer, shared by the lists that answer the
// same at once: each holds it until it is sent, so that twenty lists of a
// cluster with a long user list hold one copy of it, not twenty.
struct ListBody {
  std::string key;                            // the entries' own fields
  std::vector<metamaster::UsersJSON> users;   // their users, held so that their identity stays theirs
  std::string text;
};

std::mutex g_body_mu;
std::weak_ptr<const ListBody> g_last_body;  // g_body_mu

std::shared_ptr<const ListBody> ListBodyOf(const std::vector<ClusterEntry>& entries) {
  auto body = std::make_shared<ListBody>();
  std::vector<std::string> heads;
  heads.reserve(entries.size());
  for (const auto& e : entries) {
    nlohmann::ordered_json j = static_cast<const models::Product&>(e.cluster);
    std::string head = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    head.pop_back();  // the closing brace: "cluster_users" follows
    body->key += head;
    body->key += '\n';
    heads.push_back(std::move(head));
    body->users.push_back(e.users);
  }
  std::lock_guard l(g_body_mu);
  if (auto last = g_last_body.lock(); last && last->key == body->key && last->users == body->users) return last;
  std::size_t size = 2;
  for (std::size_t i = 0; i < entries.size(); ++i) size += heads[i].size() + 24 + (entries[i].users ? entries[i].users->size() : 4);
  body->text.reserve(size);
  body->text += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body->text += ',';
    body->text += heads[i];
    body->text += heads[i].size() > 1 ? ",\"cluster_users\":" : "\"cluster_users\":";
    body->text += entries[i].users ? std::string_view(*entries[i].users) : std::string_view("null");
    body->text += '}';
  }
  body->text += ']';
  g_last_body = body;
  return body;
}

}  // namespace

base::Error ClustersIndex(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  if (c.CurrentUser() == nullptr) {
    auto users = models::Count(*tx, "users");
    if (!users) return users.error();
    if (*users > 0) return ErrUnauthorizedAccess();
  }
  auto rows = models::All<models::Product>(*tx);
  if (!rows) return rows.error();
  // Before the first console user exists the setup pages need every
  // cluster; afterwards a user who is not an administrator sees the clusters
  // they are linked to. Who is linked where is read once for the whole list.
  const models::User* me = c.CurrentUser();
  std::optional<models::LinkedClusters> mine;
  if (me != nullptr && !me->Admin) {
    auto linked = models::ClustersLinkedTo(*tx, me->ID);
    if (!linked) return linked.error();
    mine = std::move(*linked);
  }
  auto claimed_by_link = models::ClustersWithLinks(*tx);
  if (!claimed_by_link) return claimed_by_link.error();

  std::shared_ptr<metamaster::Service> registry = metamaster::M;
  std::vector<ClusterEntry> entries;
  std::set<std::string, std::less<>> seen;
  // The clusters whose users are shown (claimed ones the registry holds),
  // by entry; an entry nobody has claimed takes nothing but its row.
  std::vector<std::shared_ptr<metamaster::Client>> asked;
  std::vector<std::size_t> asked_for;
  for (auto& row : *rows) {
    if (!seen.insert(row.ClusterID).second) continue;
    if (mine && !mine->Has(row.ClusterID)) continue;
    ClusterEntry e;
    static_cast<models::Product&>(e.cluster) = std::move(row);
    if (registry) {
      auto id = e.cluster.Uint64();
      if (id && registry->Claimed(*id, claimed_by_link->Has(e.cluster.ClusterID))) {
        if (auto client = registry->Get(*id); client && *client) {
          asked.push_back(std::move(*client));
          asked_for.push_back(entries.size());
        }
      }
    }
    entries.push_back(std::move(e));
  }
  rows->clear();

  // One call per claimed cluster at most, on the runner shared by every
  // list; lists meanwhile answer from what the registry knows.
  std::vector<metamaster::UsersJSON> users = metamaster::ListUsersOf(asked);
  for (std::size_t i = 0; i < users.size(); ++i) entries[asked_for[i]].users = std::move(users[i]);

  std::shared_ptr<const ListBody> body = ListBodyOf(entries);
  entries.clear();
  c.Response().Header().Set("Content-Type", "application/json; charset=utf-8");
  c.Response().WriteHeader(200);
  c.RawResponse().WriteShared(body->text, body);
  return {};
}

base::Error ClustersUpdate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto row = models::First<models::Product>(*tx, models::IDIs(*tx, "cluster_id", c.Param("cluster_id")));
  if (!row) return row.error();
  models::Product body = *row;
  if (base::Error err = support::BindJSON(c, body)) return err;
  // Only the display name changes, on every row of the path's cluster.
  row->DisplayName = body.DisplayName;
  if (validate::Errors errs = models::ValidateDisplayName(row->DisplayName); errs.HasAny())
    return ctx::ValidationFailed(400, errs);
  if (base::Error err = models::ExecWhere(*tx, "update products set display_name = ?", {row->DisplayName},
                                          models::IDIs(*tx, "cluster_id", row->ClusterID)))
    return err;
  return Answer(c, 200, *row);
}

base::Error ShowCluster(ctx::Context& c) {
  auto client = support::CurrentClient(c);
  if (!client) return client.error();
  auto cluster = (*client)->ShowCluster();
  if (!cluster) return cluster.error();
  return c.JSON(200, dravenite::meta::control::EncodeCluster(*cluster));
}

base::Error Nodes(ctx::Context& c) {
  auto client = support::CurrentClient(c);
  if (!client) return client.error();
  auto cluster = (*client)->ShowCluster();
  if (!cluster) return cluster.error();
  nlohmann::ordered_json list = nullptr;
  for (const auto& n : cluster->DataNodes) {
    if (n.Status == "joined" && !n.HTTPAddr.empty()) list.push_back(n.HTTPAddr);
  }
  return Answer(c, 200, list);
}

base::Error ShowShards(ctx::Context& c) {
  auto client = support::CurrentClient(c);
  if (!client) return client.error();
  auto shards = (*client)->ShowShards();
  if (!shards) return shards.error();
  return c.JSON(200, dravenite::meta::control::EncodeShards(*shards));
}

}  // namespace actions::api::int_::v1
