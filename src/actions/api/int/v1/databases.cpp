#include "actions/api/int/v1/databases.h"

#include <string>
#include <vector>

#include "actions/api/int/v1/login.h"
#include "actions/api/int/v1/roles.h"
#include "actions/presenters/user_roles.h"
#include "actions/api/int/v1/stats.h"
#include "actions/ctx/answer_room.h"
#include "actions/api/int/v1/support.h"
#include "actions/ctx/cluster_changes.h"
#include "actions/ctx/error_handler.h"
#include "actions/ctx/json_error.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/json.h"
#include "models/database_form.h"
#include "models/json.h"
#include "models/mapper.h"

namespace actions::api::int_::v1 {

std::function<base::Result<models::Roles>(ctx::Context&)> RolesFromCTX = rolesFromCTX;

namespace {

using support::Answer;

// The browser client posts the creation as a form and reads every answer as
// JSON, so this route answers its failures as {"error": text} whatever the
// request's Content-Type: a refusal with its 4xx status (an unknown cluster,
// a user who may not, a policy the cluster refuses); a cluster that did not
// carry it out in time 504; any other failure is logged by the error
// handler and answered 500.
base::Error Failed(ctx::Context& c, const base::Error& err) {
  int status = err.HttpStatus();
  if (status == 0 && err.Is(models::kErrNoRows)) status = 404;
  if (status == 0) status = ctx::DatabaseRefusalStatus(err);
  // A cluster that did not carry out the command in time 504, as elsewhere.
  if (status == 0) status = ctx::PublicErrorStatus(err);
  return ctx::JSONError(status, web::ErrorJSON(ctx::PublicErrorText(err, c)), err);
}

}  // namespace

base::Error RolesIndex(ctx::Context& c) {
  auto roles = RolesFromCTX(c);
  if (!roles) return roles.error();
  // Written one role at a time: no tree of the whole list is held beside
  // the records and the text.
  std::string text = "[";
  for (const auto& r : *roles) {
    if (text.size() > 1) text += ',';
    if (r)
      text += nlohmann::ordered_json(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    else
      text += "null";
  }
  text += ']';
  return c.JSON(200, std::move(text));
}

base::Error DatabaseCreate(ctx::Context& c) {
  models::DatabaseForm form = models::NewDatabaseForm([&c](std::string_view name) { return c.Param(name); });
  // A value the form cannot read would go out as 0: a duration of 0 keeps
  // the data for ever. Nothing reaches the cluster until the form is whole.
  if (form.Errors.HasAny()) return ctx::ValidationFailed(400, form.Errors);

  // The cluster the browser shows; without one, the first registered.
  std::string cluster_id = c.Param("cluster_id");
  std::shared_ptr<metamaster::Client> client;
  if (cluster_id.empty()) {
    auto current = support::CurrentClient(c);
    if (!current) return Failed(c, current.error());
    client = *current;
    auto cluster = c.CurrentCluster();
    if (!cluster) return Failed(c, cluster.error());
    cluster_id = cluster->ClusterID;
  } else {
    auto named = ctx::ClusterClient(c, cluster_id);
    if (!named) return Failed(c, named.error());
    client = *named;
  }
  auto allowed =
      ctx::MayChangeCluster(c, cluster_id, *client, form.Name, dravenite::meta::Permission::CreateDatabase);
  if (!allowed) return Failed(c, allowed.error());
  if (!*allowed) return Failed(c, ErrUnauthorized());
  // The store is not held while the meta nodes carry out the command.
  if (base::Error err = c.ReleaseStore()) return Failed(c, err);

  kestrodb::services::meta::RetentionPolicyInfo rp;
  rp.Name = form.RententionPolicy;
  rp.Duration = form.Duration;
  rp.ReplicaN = form.ReplicationFactor;
  auto db = client->CreateDatabaseWithRetentionPolicy(form.Name, rp);
  if (!db) return Failed(c, db.error());
  if (!*db) return c.JSON(201, "null");
  return c.JSON(201, kestrodb::services::meta::ToJSON(**db));
}

base::Error DatabaseManager(ctx::Context& c) {
  auto client = support::CurrentClient(c);
  if (!client) return client.error();
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  const auto* databases = c.Databases();
  if (databases == nullptr) return base::Error::New("the request has no database list");
  const std::string cluster_id = c.Param("cluster_id");
  const std::string db_name = c.Param("db_name");

  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  // The users' rows name each user's roles: they grow with users × roles,
  // so the "users" list is held to the bound of answers built from what a
  // cluster sent, counted exactly as it is built. Everything the answer
  // holds is counted in the reply budget, and all of it before the data
  // node is asked for the database's figures.
  auto room = ctx::AnswerRoom::For(c, "The database's view, its cluster users each with their roles,");
  if (base::Error err = room->Take(2)) return err;  // the list's brackets
  auto rows = presenters::UserRolePresentations(**client, *tx, db_name, "",
                                                [&room](std::size_t bytes) { return room->Take(bytes); });
  if (!rows) return rows.error();
  std::string users = "[";
  for (const auto& row : *rows) {
    if (users.size() > 1) users += ',';
    users += nlohmann::ordered_json(row).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  users += ']';
  rows->clear();
  rows->shrink_to_fit();

  // The database list and the current database's continuous queries are
  // as long as the cluster's meta data, which the console holds within its
  // snapshot bounds: counted in the reply budget only. They are written as
  // text and joined, not read back into a tree.
  const auto* current = c.CurrentDatabase();
  if (current == nullptr) return base::Error::New("the request has no current database");
  std::string dbs_text =
      kestrodb::services::meta::ToJSON(kestrodb::services::meta::List<kestrodb::services::meta::DatabaseInfo>(*databases));
  if (base::Error err = room->Hold(dbs_text.size())) return err;
  std::string queries = kestrodb::services::meta::ToJSON(current->ContinuousQueries);
  if (base::Error err = room->Hold(queries.size())) return err;

  auto node = anyDataNodeURL(**client);
  if (!node) return node.error();
  auto factors = replicationFactorList(client->get());
  if (!factors) return factors.error();
  StatsQuery q;
  q.ClusterID = cluster_id;
  q.TX = tx;
  q.Client = client->get();
  q.NodeURL = *node;
  q.User = *me;
  auto counts = numMeasurementsAndSeries(q, db_name);
  if (!counts) return counts.error();
  auto bytes = totalDiskBytes(q, db_name);
  if (!bytes) return bytes.error();

  nlohmann::ordered_json rest;
  rest["databaseStats"] = {{"numSeries", counts->second},
                           {"numMeasurements", counts->first},
                           {"diskBytes", SizeText(static_cast<std::uint64_t>(*bytes))}};
  rest["replicationFactors"] = *factors;
  std::string tail = rest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string text;
  text.reserve(users.size() + dbs_text.size() + queries.size() + tail.size() + 40);
  text += "{\"users\":";
  text += users;
  users.clear();
  users.shrink_to_fit();
  text += ",\"databases\":";
  text += dbs_text;
  dbs_text.clear();
  dbs_text.shrink_to_fit();
  text += ",\"queries\":";
  text += queries;
  text += ',';
  text.append(tail, 1, std::string::npos);  // its members, after the opening brace
  return c.JSON(200, text);
}

}  // namespace actions::api::int_::v1
