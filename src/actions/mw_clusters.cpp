#include "actions/mw_clusters.h"

#include <algorithm>
#include <string>

#include "actions/ctx/context.h"
#include "actions/mw_cluster_access.h"
#include "base/ascii.h"
#include "models/product.h"
#include "reverb/request_logger.h"

namespace actions {

const base::Error ErrNoDatabases = base::Error::New("No Databases!");
const base::Error ErrDatabaseNotFound = base::Error::New("Database not found");

namespace {

const base::Error kErrNoConsoleContext = base::Error::New("the request has no console context");

ctx::Context* Console(web::Context& c) { return dynamic_cast<ctx::Context*>(&c); }

}  // namespace

void SortDatabaseInfos(DatabaseInfos& dbs) {
  std::sort(dbs.begin(), dbs.end(),
            [](const auto& a, const auto& b) { return base::ToLowerAscii(a.Name) < base::ToLowerAscii(b.Name); });
}

std::optional<kestrodb::services::meta::DatabaseInfo> dbLookup(std::string_view name, const DatabaseInfos& dbs) {
  for (const auto& db : dbs) {
    if (db.Name == name) return db;
  }
  return std::nullopt;
}

web::Handler MW_SetClusters(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    auto* cc = Console(c);
    if (cc == nullptr) return kErrNoConsoleContext;
    models::Tx* tx = cc->TX();
    base::Result<models::Rows> rows =
        tx ? tx->Query("select distinct cluster_id, display_name from products", {}, 2)
           : base::Fail("no store transaction for this request");
    if (!rows) {
      cc->Error(rows.error());
      return cc->HandleError(ctx::ErrNoClusters);
    }
    models::Clusters clusters;
    clusters.reserve(rows->size());
    for (const auto& row : *rows) {
      models::Cluster cl;
      cl.ClusterID = row[0].value_or("");
      cl.DisplayName = row[1].value_or("");
      clusters.push_back(std::move(cl));
    }
    c.Set("clusters", std::move(clusters));
    return next(c);
  };
}

web::Handler MW_CurrentCluster(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    auto* cc = Console(c);
    if (cc == nullptr) return kErrNoConsoleContext;
    auto client = cc->MetaClient();
    if (!client && c.Request().method == "GET") return cc->HandleError(client.error());
    return next(c);
  };
}

web::Handler MW_SetDatabases(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    auto* cc = Console(c);
    if (cc == nullptr) return kErrNoConsoleContext;
    auto client = cc->MetaClient();
    if (!client) return cc->HandleError(client.error());
    if (*client == nullptr) return next(c);
    auto dbs = (*client)->Databases();
    if (!dbs) return cc->HandleError(dbs.error());
    SortDatabaseInfos(*dbs);
    if (dbs->empty()) return cc->HandleError(ErrNoDatabases);
    c.Set("databases", std::move(*dbs));
    return next(c);
  };
}

web::Handler MW_CurrentDatabase(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    auto* cc = Console(c);
    if (cc == nullptr) return kErrNoConsoleContext;
    auto client = cc->MetaClient();
    if (!client) return cc->HandleError(client.error());
    const auto* dbs = c.GetAs<DatabaseInfos>("databases");
    if (dbs == nullptr) return next(c);

    std::optional<kestrodb::services::meta::DatabaseInfo> current;
    if (cc->Session.valid()) {
      if (const auto* v = cc->Session.Get("active_database")) {
        if (const auto* name = std::get_if<std::string>(v)) current = dbLookup(*name, *dbs);
      }
    }
    std::string dbname;
    for (const auto& [k, v] : c.PathParams()) {
      if (k == "dbname") dbname = v;
    }
    if (!dbname.empty()) {
      if (auto found = dbLookup(dbname, *dbs)) current = std::move(found);
    }
    if (!current && !dbs->empty()) current = dbs->front();
    if (!current) return cc->HandleError(ErrDatabaseNotFound);

    std::string name = current->Name;
    c.Set("current_database", std::move(*current));
    c.Set("active_database", name);
    if (cc->Session.valid()) {
      cc->Session.Set("active_database", name);
      if (base::Error err = cc->Session.Save()) cc->Error(err);
    }
    return next(c);
  };
}

void UseClusterPages(web::Group& g) {
  g.Use(MW_SetClusters);
  g.Use(MW_RequireClusterAccess);
  g.Use(MW_CurrentCluster);
  g.Use(MW_SetDatabases);
  g.Use(MW_CurrentDatabase);
  g.Use(reverb::Authorize);
}

}  // namespace actions
