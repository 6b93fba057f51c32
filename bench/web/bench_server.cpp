// Benchmark server: one process, four kinds of answer, for wrk.
//
//   /hello                         a bare handler on the HTTP server (the ceiling)
//   /assets/...                    static files from the assets box
//   /api/int/v1/...                JSON 404 through the console's request log, error
//                                  handler, transaction and current-user steps
//   /                              the login page rendered in the layout
//
// Usage: kq_bench_web_server PORT   (the request log goes to standard output)
#include <cstdlib>
#include <filesystem>
#include <string>

#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/ctx/request_log.h"
#include "actions/mw_auth.h"
#include "actions/mw_current_user.h"
#include "actions/mw_transaction.h"
#include "base/logger.h"
#include "boxes/box.h"
#include "models/connection.h"
#include "models/migrator.h"
#include "reverb/assets.h"
#include "reverb/request_logger.h"
#include "web/server.h"

namespace {

// The name is captured by value because the handler runs long after this call has returned.
web::Handler Page(std::string name) {
  return actions::ctx::Handle([name](actions::ctx::Context& c) { return c.HTML(200, name); });
}

// Stands in for routes that only need to exist in the table; it answers 200 without touching the
// store itself.
web::Handler Stub() {
  return actions::ctx::Handle([](actions::ctx::Context& c) { return c.String(200, "ok"); });
}

}  // namespace

int main(int argc, char** argv) {
  boxes::LoadArchive();
  std::string port = argc > 1 ? argv[1] : "8089";
  // The port is part of the directory name, so servers on different ports keep separate stores.
  // The directory is not removed at exit, so a later run on the same port finds the existing
  // database.
  auto dir = std::filesystem::temp_directory_path() / ("kq-web-bench-" + port);
  std::filesystem::create_directories(dir);
  models::ConnectionDetails det;
  det.dialect = "sqlite3";
  det.database = (dir / "bench.sqlite").string();
  auto db = models::Connection::Open(det);
  // db is dereferenced right after this, so the code relies on Fatal not returning.
  if (!db) base::Std().Fatal(db.error().Text());
  auto migrated = models::MigrateUpFolder(**db, std::string(KQ_SOURCE_ROOT) + "/migrations");
  if (!migrated) base::Std().Fatal(migrated.error().Text());

  web::Router r;
  // These steps are attached to the router, so they apply to what it serves and not to /hello or
  // /assets/, which are mounted outside it below.
  r.Use(actions::ctx::Console({actions::ctx::RequestLogger, actions::ctx::ErrorHandler,
                               actions::MW_Transaction(*db), actions::MW_CurrentUser,
                               actions::ctx::ClearContext}));

  // A route table of the console's shape, so matching costs what it will.
  r.GET("/", Page("home/index"), "actions.HomeIndex");
  // Fixed and parameter segments overlap here: /auth/reset also fits the pattern /auth/:provider,
  // so the matcher has to choose between them.
  for (const char* p : {"/auth/:provider", "/auth/:provider/callback", "/auth/reset", "/auth/reset/:invite_nonce",
                        "/users/activate/:invite_nonce", "/signup/admin/1", "/signup/admin/2", "/signup/admin/3",
                        "/signup/:step", "/account/settings"}) {
    r.GET(p, Stub());
  }
  web::Group& clusters = r.NewGroup("/clusters");
  // Authorization is attached to the /clusters group only; the API group further down is created
  // directly on the router and does not get it here.
  clusters.Use(actions::ctx::Wrap(actions::MW_Authorize));
  web::Group& cid = clusters.NewGroup("/:cluster_id");
  for (const char* p : {"/overview", "/queries", "/accounts", "/accounts/:account_id", "/account/settings",
                        "/databases/manager/:dbname", "/databases/retentionpolicies/:dbname", "/tasks", "/users",
                        "/users/:user_id"}) {
    cid.GET(p, Stub());
  }
  web::Group& api = r.NewGroup("/api/int/v1");
  api.GET("/clusters", Stub());
  for (const char* p : {"/explorers", "/explorers/:explorer_id", "/users", "/users/:user_id", "/me", "/roles",
                        "/:cluster_id/databases/:db_name", "/clusters/:cluster_id", "/clusters/:cluster_id/nodes",
                        "/clusters/:cluster_id/show-shards", "/clusters/:cluster_id/users",
                        "/clusters/:cluster_id/roles", "/clusters/:cluster_id/user_links",
                        "/clusters/:cluster_id/user_links/batch/:cluster_user"}) {
    api.GET(p, Stub());
  }

  // Writes directly to the response without router, context or store, so its rate shows the cost
  // of the HTTP server alone.
  web::HttpHandler hello = [](web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("hello");
  };
  // The override wraps the whole router, so it handles a request before a route is matched by
  // method.
  web::HttpHandler app = reverb::MethodOverride(r.AsHandler());
  // The mounts nest: /hello is tried first, then /assets/, and everything else falls through to
  // the console's router.
  web::HttpHandler root = web::Mount("/hello", hello, web::Mount("/assets/", reverb::AssetsHandler(), app));

  base::Std().Printf("Starting on port :{}...", port);
  // Listens on loopback only, so the load generator has to run on the same machine. The call
  // blocks while serving, and the line after it is reached only once it returns.
  base::Error err = web::ListenAndServe("127.0.0.1:" + port, root);
  base::Std().Fatal(err.Text());
}
