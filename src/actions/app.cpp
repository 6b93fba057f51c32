#include "actions/app.h"

#include <mutex>

#include "actions/api/v1/setup/setup.h"
#include "actions/clusters.h"
#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/home.h"
#include "actions/mw_cross_site.h"
#include "actions/mw_auth.h"
#include "actions/mw_clusters.h"
#include "actions/mw_current_user.h"
#include "actions/mw_security_headers.h"
#include "actions/mw_transaction.h"
#include "actions/signup.h"
#include "actions/throttle.h"
#include "config/load/load.h"
#include "models/connection.h"
#include "reverb/request_logger.h"

namespace actions {

std::shared_ptr<jobs::Service> JobsService;

namespace {

// Error pages of the web controllers, added to the application core's table
// once.
void addErrorPages() {
  static std::once_flag once;
  std::call_once(once, [] {
    ctx::HTMLErrors().emplace_back(ctx::ErrNoClusters, ctx::RenderWithStatus(412, "clusters/not_registered"));
  });
}

void useGlobalChain(web::Router& r) {
  r.Use(ctx::Setter);
  r.Use(reverb::RequestLogger);
  r.Use(ctx::ErrorHandler);
  // Browsers send the configured URL as Origin when a proxy in front
  // rewrites Host. The setup API, which needs no sign-in, takes JSON only
  // (the signed-in APIs have the session cookie's SameSite guard besides).
  r.Use(MW_SecurityHeaders);
  r.Use(MW_CrossSiteGuard({{config::Config.URL}, {"/api/v1/setup/"}}));
  r.Use(MW_Transaction(models::DB));
  r.Use(MW_CurrentUser);
  r.Use(reverb::ClearContext);
  r.Use(MW_JobsService);
}

// Sign-in, password reset and sign-out: global chain only, with the attempt
// limits of this router on the two forms that take an e-mail address.
void homeRoutes(web::Router& r) {
  auto limits = std::make_shared<AuthThrottles>();
  r.GET("/", HomeIndex, "actions.HomeIndex");
  r.POST("/auth", MW_SignInThrottle(limits)(AuthenticationForm), "actions.AuthenticationForm");
  r.GET("/auth/reset", ResetPasswordStep1, "actions.ResetPasswordStep1");
  r.POST("/auth/reset", MW_ResetThrottle(limits)(ResetPasswordStep2), "actions.ResetPasswordStep2");
  r.GET("/auth/reset/:invite_nonce", ResetPasswordStep3, "actions.ResetPasswordStep3");
  r.PUT("/auth/reset", ResetPasswordStep4, "actions.ResetPasswordStep4");
  r.ANY("/logout", HomeLogout, "actions.HomeLogout");
}

// Activation of invited users and the first-run pages: global chain only.
void signupRoutes(web::Router& r) {
  r.GET("/users/activate/:invite_nonce", UsersActivations, "actions.UsersActivations");
  r.POST("/users/activate", UsersActivate, "actions.UsersActivate");
  r.GET("/signup/admin/1", Setup, "actions.Setup");
  r.GET("/signup/admin/2", Setup, "actions.Setup");
  r.GET("/signup/admin/3", Setup, "actions.Setup");
  r.GET("/signup/:step", UserSignup, "actions.UserSignup");
  r.GET("/account/settings", ClientEntry, "actions.ClientEntry");
}

// The cluster pages: the browser client's screens of one cluster and the
// cluster actions, behind the cluster steps and the login check. Each
// catch-all of these groups runs the same middleware before its 404.
void clusterRoutes(web::Router& r) {
  web::Group& clusters = r.NewGroup("/clusters");
  UseClusterPages(clusters);

  web::Group& cluster = clusters.NewGroup("/:cluster_id");
  cluster.POST("/rebalance", ClustersRebalance, "actions.ClustersRebalance");
  cluster.POST("/signup/create_database", SignupDatabaseCreate, "actions.SignupDatabaseCreate");
  cluster.GET("/overview", ClientEntry, "actions.ClientEntry");
  cluster.GET("/queries", DatabaseQueries, "actions.DatabaseQueries");
  cluster.GET("/accounts", ClientEntry, "actions.ClientEntry");
  cluster.GET("/accounts/:account_id", ClientEntry, "actions.ClientEntry");
  cluster.DELETE("", ClustersDestroy, "actions.ClustersDestroy");
  cluster.GET("/account/settings", ClientEntry, "actions.ClientEntry");

  web::Group& sketch = cluster.NewGroup("/tavisketch");
  sketch.GET("/data_explorer", ClientEntry, "actions.ClientEntry");
  sketch.GET("/data_explorer/:explorer_id", ClientEntry, "actions.ClientEntry");

  cluster.GET("/databases/manager/:dbname", ClientEntry, "actions.ClientEntry");
  cluster.GET("/databases/retentionpolicies/:dbname", ClientEntry, "actions.ClientEntry");

  web::Group& roles = cluster.NewGroup("/roles");
  roles.GET("", ClientEntry, "actions.ClientEntry");
  roles.GET("/:role_id", ClientEntry, "actions.ClientEntry");

  cluster.GET("/tasks", ClientEntry, "actions.ClientEntry");
  cluster.GET("/users", ClientEntry, "actions.ClientEntry");
  cluster.GET("/users/:user_id", ClientEntry, "actions.ClientEntry");
}

// The public API.
void apiV1Routes(web::Group& api) {
  api.Use(MW_DefaultContentType("application/json"));
  api.GET("/jobs", JobsIndex(JobsService), "jobs.Service.ServeHTTP");
  api.POST("/setup/cluster_user", api::v1::setup::MW_LockDown(api::v1::setup::ClusterUserCreate),
           "actions/api/v1/setup.ClusterUserCreate");
  api.POST("/setup/clusters/:cluster_id", api::v1::setup::MW_LockDown(api::v1::setup::ClusterUpdate),
           "actions/api/v1/setup.ClusterUpdate");
  api.POST("/setup/admin", api::v1::setup::MW_LockDown(api::v1::setup::AdminCreate),
           "actions/api/v1/setup.AdminCreate");
}

}  // namespace

web::Handler MW_JobsService(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    c.Set("jobs_service", JobsService);
    return next(c);
  };
}

web::MiddlewareFunc MW_DefaultContentType(std::string content_type) {
  return [content_type = std::move(content_type)](web::Handler next) -> web::Handler {
    return [content_type, next = std::move(next)](web::Context& c) -> base::Error {
      web::Request& req = c.Request();
      if (req.header.Get("Content-Type").empty()) req.header.Set("Content-Type", content_type);
      return next(c);
    };
  };
}

web::Handler JobsIndex(std::shared_ptr<jobs::Service> jobs) {
  return [jobs = std::move(jobs)](web::Context& c) -> base::Error {
    if (!jobs) return base::Error::New("the job queue is not running");
    auto body = jobs->JobList();
    if (!body) return body.error();
    return c.Blob(200, "application/json", *body);
  };
}

web::HttpHandler App() {
  addErrorPages();
  auto r = std::make_shared<web::Router>();
  useGlobalChain(*r);
  homeRoutes(*r);
  signupRoutes(*r);
  clusterRoutes(*r);
  apiV1Routes(r->NewGroup("/api/v1"));
  return [r](web::Request& req, web::ResponseWriter& w) { r->ServeHTTP(req, w); };
}

}  // namespace actions
