/*
 * Fills a cluster page's context step by step: the list of clusters, the client of the one in
 * question, its databases, then the current database. A step that cannot go on returns an error
 * instead of calling the next handler. Order matters, since MW_CurrentDatabase picks from the list
 * that MW_SetDatabases stored.
 */
#include "actions/mw_clusters.h"

#include <algorithm>
#include <string>

#include "actions/ctx/context.h"
#include "actions/mw_auth.h"
#include "actions/mw_cluster_access.h"
#include "base/ascii.h"
#include "models/product.h"

namespace actions {

const base::Error ErrNoDatabases = base::Error::New("No Databases!");
const base::Error ErrDatabaseNotFound = base::Error::New("Database not found");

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

ctx::Handler MW_SetClusters(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    models::Tx* tx = c.TX();
    base::Result<models::Rows> rows =
        tx ? tx->Query("select distinct cluster_id, display_name from products", {}, 2)
           : base::Fail("no store transaction for this request");
    if (!rows) {
      // The store's own error is recorded here, because the one returned does not carry its cause.
      c.Error(rows.error());
      return ctx::ErrNoClusters;
    }
    models::Clusters clusters;
    clusters.reserve(rows->size());
    for (const auto& row : *rows) {
      models::Cluster cl;
      cl.ClusterID = models::IDFromStore(row[0].value_or(""));
      cl.DisplayName = row[1].value_or("");
      clusters.push_back(std::move(cl));
    }
    c.Set("clusters", std::move(clusters));
    return next(c);
  };
}

ctx::Handler MW_CurrentCluster(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    auto client = c.MetaClient();
    // For other methods the failure is dropped here; MW_SetDatabases asks for the client again and
    // returns the error it gets.
    if (!client && c.Request().method == "GET") return client.error();
    return next(c);
  };
}

ctx::Handler MW_SetDatabases(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    auto client = c.MetaClient();
    if (!client) return client.error();
    // A successful result can still hold a null client. The databases then stay unset, and
    // MW_CurrentDatabase lets a request without a list pass.
    if (*client == nullptr) return next(c);
    auto dbs = (*client)->Databases();
    if (!dbs) return dbs.error();
    SortDatabaseInfos(*dbs);
    if (dbs->empty()) return ErrNoDatabases;
    c.SetDatabases(std::move(*dbs));
    return next(c);
  };
}

ctx::Handler MW_CurrentDatabase(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    auto client = c.MetaClient();
    if (!client) return client.error();
    const auto* dbs = c.Databases();
    if (dbs == nullptr) return next(c);

    // The path wins over the session. With databases a, b and c, session b and path c give c; an
    // unknown path name leaves b; if neither matches, a is taken, the first in sorted order.
    std::optional<kestrodb::services::meta::DatabaseInfo> current;
    if (c.Session.valid()) {
      if (const auto* v = c.Session.Get("active_database")) {
        if (const auto* name = std::get_if<std::string>(v)) current = dbLookup(*name, *dbs);
      }
    }
    std::string dbname = c.PathParam("dbname");
    if (!dbname.empty()) {
      if (auto found = dbLookup(dbname, *dbs)) current = std::move(found);
    }
    if (!current && !dbs->empty()) current = dbs->front();
    if (!current) return ErrDatabaseNotFound;

    // Copied before the move below, as the session still needs the name afterwards.
    std::string name = current->Name;
    c.SetCurrentDatabase(std::move(*current));
    if (c.Session.valid()) {
      c.Session.Set("active_database", name);
      // A failed save is only recorded; the request goes on with the chosen database.
      if (base::Error err = c.Session.Save()) c.Error(err);
    }
    return next(c);
  };
}

void UseClusterPages(web::Group& g) {
  g.Use(ctx::Wrap(MW_SetClusters));
  g.Use(ctx::Wrap(MW_RequireClusterAccess));
  g.Use(ctx::Wrap(MW_CurrentCluster));
  g.Use(ctx::Wrap(MW_SetDatabases));
  g.Use(ctx::Wrap(MW_CurrentDatabase));
  // Runs last, so for a signed-out request a failure in an earlier step, such as an empty database
  // list, is answered before the redirect.
  g.Use(ctx::Wrap(MW_Authorize));
}

std::vector<web::MiddlewareFunc> ClusterRemovalSteps() {
  return ctx::WrapAll({MW_SetClusters, MW_Authorize, MW_RequireAdmin});
}

}  // namespace actions
