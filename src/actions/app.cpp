#include "actions/app.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "actions/api/int/v1/cluster_users.h"
#include "actions/api/int/v1/clusters.h"
#include "actions/api/int/v1/databases.h"
#include "actions/api/int/v1/explorers.h"
#include "actions/api/int/v1/user_cluster_links.h"
#include "actions/api/int/v1/users.h"
#include "actions/api/v1/products.h"
#include "actions/api/v1/setup/setup.h"
#include "actions/body_limits.h"
#include "actions/clusters.h"
#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/ctx/request_log.h"
#include "actions/ctx/sign_in_marker.h"
#include "actions/home.h"
#include "actions/mw_auth.h"
#include "actions/mw_cluster_access.h"
#include "actions/mw_clusters.h"
#include "actions/mw_cross_site.h"
#include "actions/mw_current_user.h"
#include "actions/mw_security_headers.h"
#include "actions/mw_transaction.h"
#include "actions/oauth.h"
#include "actions/proxy.h"
#include "actions/roles.h"
#include "actions/signup.h"
#include "actions/throttle.h"
#include "config/load/load.h"
#include "metamaster/client.h"
#include "models/connection.h"
#include "models/copy_shard_job.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/user.h"
#include "models/user_cluster_link.h"
#include "oauth/login.h"
#include "reverb/client_address.h"

namespace actions {

std::shared_ptr<jobs::Service> JobsService;

namespace {

using ctx::Handle;
using ctx::Wrap;
using ctx::WrapAll;

// How the sign-in layer finds the provider of a request; set once.
void setOAuthProviderName() {
  static std::once_flag once;
  std::call_once(once, [] { oauth::SetProviderName(OAuthProviderName); });
}

// The job lists' answer while the process has no job queue.
const base::Error kErrNoJobQueue = base::Error::New("the job queue is not running");

// A job's entry without the data-node addresses of its job.
base::Result<std::string> WithoutAddresses(std::string entry) {
  std::string out;
  base::Error err = base::Capture([&] {
    nlohmann::ordered_json job = nlohmann::ordered_json::parse(entry);
    if (job.is_object()) {
      job.erase("source");
      job.erase("dest");
    }
    out = job.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  if (err) return base::Fail(err);
  return out;
}

// The ID of the cluster a job works on; none when the job names none.
std::optional<std::uint64_t> JobClusterID(const jobs::Job& job) {
  const auto* copy = dynamic_cast<const models::CopyShardJob*>(&job);
  if (copy == nullptr) return std::nullopt;
  const models::CopyShardTask task = copy->Task();
  const auto* cluster = dynamic_cast<const metamaster::Client*>(task.Client.get());
  if (cluster == nullptr) return std::nullopt;
  auto id = cluster->ClusterID();
  if (!id) return std::nullopt;
  return *id;
}

// The cluster a job works on, its ID as records carry it; empty when the
// job names none.
std::string JobCluster(const jobs::Job& job) {
  auto id = JobClusterID(job);
  return id ? std::to_string(*id) : std::string();
}

// This server's own origin for the cross-site checks: the configured URL
// (besides the loopback names, see mw_cross_site.h).
CrossSiteOptions thisServer() { return {{config::Config.URL}}; }

// The routes whose body limit is not the JSON one, by method and full
// pattern, as their registrations declare them.
using BodySizes = std::map<std::pair<std::string, std::string>, BodySize>;

// Registers the route `method path` on `g` (every method for "ANY") with the
// body limit `size` in place of the JSON one, and notes it in `sizes`.
void withBody(BodySizes& sizes, BodySize size, web::Group& g, std::string_view method, std::string_view path,
              const web::Handler& h, const std::string& name, const std::vector<web::MiddlewareFunc>& mw = {}) {
  const std::vector<std::string> one{std::string(method)};
  std::string pattern = g.prefix() + std::string(path);
  if (pattern.empty()) pattern = "/";
  for (const std::string& m : method == "ANY" ? web::AnyMethods() : one) {
    g.Add(m, path, h, name, mw);
    sizes[{m, pattern}] = size;
  }
}

// The console's global chain, outermost first, composed once.
void useGlobalChain(web::Router& r) {
  r.Use(ctx::Console({
      ctx::RequestLogger,
      ctx::ErrorHandler,
      MW_ConsoleURL(config::Config.URL),
      MW_SecurityHeaders,
      // Browsers send the configured URL as Origin when a proxy in front
      // rewrites Host.
      MW_CrossSiteGuard(thisServer()),
      MW_Transaction(models::DB),
      MW_CurrentUser,
      ctx::ClearContext,
      MW_JobsService,
      MW_CloudSignIn,
  }));
}

// Cloud sign-in: the two legs of a sign-in. Global chain only.
void oauthRoutes(web::Router& r) {
  r.GET("/auth/:provider", oauth::BeginAuthHandler, "oauth.BeginAuthHandler");
  r.GET("/auth/:provider/callback", Handle(AuthenticationOAuth), "actions.AuthenticationOAuth");
}

// The attempt limits of this router, from the `[sign-in]` settings: the
// sign-in and reset forms, the set-up's cluster-user step and the current
// password given to change one's own password or e-mail address count in
// them.
std::shared_ptr<AuthThrottles> signInThrottles() {
  const config::SignInConfig& cfg = config::Config.SignIn;
  return std::make_shared<AuthThrottles>(SignInLimits{
      static_cast<int>(std::clamp(cfg.FailuresPerAccount, 1LL, 1000000LL)),
      static_cast<int>(std::clamp(cfg.FailuresPerAddress, 1LL, 1000000LL)),
      std::chrono::seconds(std::clamp(cfg.WindowSeconds, 1LL, 366LL * 24 * 3600)),
      static_cast<int>(std::clamp(cfg.FailuresPerAccountOverall, 1LL, 1000000LL)),
  });
}

// Sign-in, password reset and sign-out: global chain only, with the attempt
// limits of this router on the two forms that take an e-mail address.
void homeRoutes(web::Router& r, BodySizes& sizes, const std::shared_ptr<AuthThrottles>& limits) {
  const config::SignInConfig& cfg = config::Config.SignIn;
  ctx::SignInMarkerLifetime = std::chrono::hours(24 * std::clamp(cfg.KnownBrowserDays, 1LL, 10LL * 366));
  r.GET("/", Handle(HomeIndex), "actions.HomeIndex");
  withBody(sizes, &BodyLimits::form, r.Root(), "POST", "/auth", Handle(MW_SignInThrottle(limits)(AuthenticationForm)),
           "actions.AuthenticationForm");
  r.GET("/auth/reset", Handle(ResetPasswordStep1), "actions.ResetPasswordStep1");
  withBody(sizes, &BodyLimits::form, r.Root(), "POST", "/auth/reset",
           Handle(MW_ResetThrottle(limits)(ResetPasswordStep2)), "actions.ResetPasswordStep2");
  r.GET("/auth/reset/:invite_nonce", Handle(ResetPasswordStep3), "actions.ResetPasswordStep3");
  withBody(sizes, &BodyLimits::form, r.Root(), "PUT", "/auth/reset", Handle(ResetPasswordStep4),
           "actions.ResetPasswordStep4");
  // Signing out changes the session, whatever the method: another site's
  // page must not do it for the user.
  r.Root().ANY("/logout", Handle(HomeLogout), "actions.HomeLogout", {Wrap(MW_SameSiteOnly(thisServer()))});
}

// A screen of the browser client: the client's entry page, which draws the
// screen the path names.
void ClientScreen(web::Group& g, std::string_view path) {
  g.GET(path, Handle(ClientEntry), "actions.ClientEntry");
}

// Activation of invited users and the first-run pages: global chain only.
void signupRoutes(web::Router& r, BodySizes& sizes) {
  r.GET("/users/activate/:invite_nonce", Handle(UsersActivations), "actions.UsersActivations");
  withBody(sizes, &BodyLimits::form, r.Root(), "POST", "/users/activate", Handle(UsersActivate),
           "actions.UsersActivate");
  r.GET("/signup/admin/1", Handle(Setup), "actions.Setup");
  r.GET("/signup/admin/2", Handle(Setup), "actions.Setup");
  r.GET("/signup/admin/3", Handle(Setup), "actions.Setup");
  r.GET("/signup/:step", Handle(UserSignup), "actions.UserSignup");
  ClientScreen(r.Root(), "/account/settings");
}

// The cluster pages: the browser client's screens of one cluster and the
// cluster actions, behind the cluster steps and the login check. Each
// catch-all of these groups runs the same middleware before its 404. The data
// proxy runs the statements a GET carries: it serves the console's own pages
// only (a route middleware, so that the refusal comes before the body).
void clusterRoutes(web::Router& r, BodySizes& sizes) {
  web::Group& clusters = r.NewGroup("/clusters");
  UseClusterPages(clusters);

  web::Group& cluster = clusters.NewGroup("/:cluster_id");
  withBody(sizes, &BodyLimits::proxy, cluster, "ANY", "/proxy", Handle(Proxy), "actions.Proxy",
           {Wrap(MW_ConsoleClientOnly(thisServer()))});
  cluster.POST("/rebalance", Handle(ClustersRebalance), "actions.ClustersRebalance");
  cluster.POST("/signup/create_database", Handle(SignupDatabaseCreate), "actions.SignupDatabaseCreate");
  ClientScreen(cluster, "/overview");
  cluster.GET("/queries", Handle(DatabaseQueries), "actions.DatabaseQueries");
  ClientScreen(cluster, "/accounts");
  ClientScreen(cluster, "/accounts/:account_id");
  // Removal reads the stored rows only, so it serves a cluster that is not
  // connected too; it takes every user's link along: administrators only.
  r.Root().DELETE("/clusters/:cluster_id", Handle(ClustersDestroy), "actions.ClustersDestroy", ClusterRemovalSteps());
  ClientScreen(cluster, "/account/settings");

  web::Group& sketch = cluster.NewGroup("/tavisketch");
  ClientScreen(sketch, "/data_explorer");
  ClientScreen(sketch, "/data_explorer/:explorer_id");

  ClientScreen(cluster, "/databases/manager/:dbname");
  ClientScreen(cluster, "/databases/retentionpolicies/:dbname");

  web::Group& roles = cluster.NewGroup("/roles");
  ClientScreen(roles, "");
  ClientScreen(roles, "/:role_id");
  roles.DELETE("/:role_id", Handle(RolesDestroy), "actions.RolesDestroy");
  roles.POST("/create", Handle(RolesCreate), "actions.RolesCreate");

  ClientScreen(cluster, "/tasks");
  ClientScreen(cluster, "/users");
  ClientScreen(cluster, "/users/:user_id");
}

// The first-run setup API. The lock is the group's own middleware, so it
// also closes every path under the group that no route names, before
// anything else is looked at. The API needs no sign-in: its routes take JSON
// bodies only, which another site's page cannot send without asking. The
// cluster-user step's wrong passwords count as failed sign-ins in `limits`.
void setupRoutes(web::Group& setup, const std::shared_ptr<AuthThrottles>& limits) {
  namespace setup_api = api::v1::setup;
  setup.Use(Wrap(setup_api::MW_LockDown));
  const auto json_only = WrapAll({MW_JSONBodiesOnly});
  setup.POST("/admin", Handle(setup_api::AdminCreate), "actions/api/v1/setup.AdminCreate", json_only);
  setup.POST("/cluster_user", Handle(setup_api::ClusterUserCreate), "actions/api/v1/setup.ClusterUserCreate",
             WrapAll({MW_JSONBodiesOnly, MW_SetupGuessThrottle(limits)}));
  setup.POST("/clusters/:cluster_id", Handle(setup_api::ClusterUpdate), "actions/api/v1/setup.ClusterUpdate",
             json_only);
}

// The public API: node registration and the job list, then the setup API.
void apiV1Routes(web::Group& api, const std::shared_ptr<AuthThrottles>& limits) {
  api.Use(Wrap(MW_DefaultContentType("application/json")));
  api.POST("/products", Handle(api::v1::ProductsCreate), "actions/api/v1.ProductsCreate",
           WrapAll({api::v1::MW_RegistrationNetworks}));
  api.GET("/jobs", Handle(JobsIndex(JobsService)), "jobs.Service.ServeHTTP");
  setupRoutes(api.NewGroup("/setup"), limits);
}

// The internal API of the browser client. The cluster list comes before the
// group's content-type default and login check (the first-run screens need
// it; it checks for itself). A wrong current password given to change
// one's own password or e-mail address counts as a failed sign-in in
// `limits`.
void apiIntV1Routes(web::Group& api, const std::shared_ptr<AuthThrottles>& limits) {
  namespace v1 = api::int_::v1;
  api.GET("/clusters", Handle(v1::ClustersIndex), "actions/api/int/v1.ClustersIndex");
  api.Use(Wrap(MW_DefaultContentType("application/json")));
  api.Use(Wrap(MW_RequireLogin));

  api.POST("/explorers", Handle(v1::ExplorersCreate), "actions/api/int/v1.ExplorersCreate");
  api.GET("/explorers", Handle(v1::ExplorersIndex), "actions/api/int/v1.ExplorersIndex");
  api.GET("/explorers/:explorer_id", Handle(v1::ExplorersShow), "actions/api/int/v1.ExplorersShow");
  api.PUT("/explorers/:explorer_id", Handle(v1::ExplorersUpdate), "actions/api/int/v1.ExplorersUpdate");
  api.DELETE("/explorers/:explorer_id", Handle(v1::ExplorersDestroy), "actions/api/int/v1.ExplorersDestroy");

  web::Group& users = api.NewGroup("/users");
  users.Use(Wrap(MW_RequireAdmin));
  users.GET("", Handle(v1::UsersIndex), "actions/api/int/v1.UsersIndex");
  users.GET("/:user_id", Handle(v1::UsersShow), "actions/api/int/v1.UsersShow");
  users.POST("", Handle(v1::UsersCreate), "actions/api/int/v1.UsersCreate");
  users.PUT("/:user_id", Handle(v1::UsersUpdate), "actions/api/int/v1.UsersUpdate",
            WrapAll({MW_OldPasswordThrottle(limits)}));
  users.DELETE("/:user_id", Handle(v1::UsersDestroy), "actions/api/int/v1.UsersDestroy");
  users.DELETE("", Handle(v1::UsersDestroyBatch), "actions/api/int/v1.UsersDestroyBatch");
  users.POST("/:user_id/cluster_links/batch", Handle(v1::UserClusterLinksBatchCreate),
             "actions/api/int/v1.UserClusterLinksBatchCreate");

  web::Group& me = api.NewGroup("/me");
  me.GET("", Handle(v1::MeShow), "actions/api/int/v1.MeShow");
  me.PUT("", Handle(v1::MeUpdate), "actions/api/int/v1.MeUpdate", WrapAll({MW_OldPasswordThrottle(limits)}));

  api.GET("/roles", Handle(v1::RolesIndex), "actions/api/int/v1.RolesIndex", WrapAll({MW_RequireClusterAccess, MW_SetDatabases}));
  api.GET("/:cluster_id/databases/:db_name", Handle(v1::DatabaseManager), "actions/api/int/v1.DatabaseManager",
          WrapAll({MW_RequireClusterAccess, MW_SetDatabases, MW_CurrentDatabase}));
  api.POST("/databases", Handle(v1::DatabaseCreate), "actions/api/int/v1.DatabaseCreate");

  // Everything of one cluster needs an administrator or a link to it.
  web::Group& cluster = api.NewGroup("/clusters/:cluster_id");
  cluster.Use(Wrap(MW_RequireClusterAccess));
  cluster.GET("", Handle(v1::ShowCluster), "actions/api/int/v1.ShowCluster");
  cluster.PUT("", Handle(v1::ClustersUpdate), "actions/api/int/v1.ClustersUpdate");
  cluster.GET("/nodes", Handle(v1::Nodes), "actions/api/int/v1.Nodes");
  cluster.GET("/show-shards", Handle(v1::ShowShards), "actions/api/int/v1.ShowShards");
  cluster.GET("/jobs", Handle(ClusterJobsIndex(JobsService)), "actions.ClusterJobsIndex");
  cluster.GET("/users", Handle(v1::UsersIndex), "actions/api/int/v1.UsersIndex", WrapAll({MW_SetDatabases}));
  cluster.GET("/roles", Handle(v1::RolesIndex), "actions/api/int/v1.RolesIndex", WrapAll({MW_SetDatabases}));
  // One cluster user by name, for the administrator who types the name of
  // the cluster user a console user is to act as.
  cluster.GET("/cluster_users", Handle(v1::ClusterUsersShow), "actions/api/int/v1.ClusterUsersShow",
              WrapAll({MW_RequireAdmin}));

  web::Group& links = cluster.NewGroup("/user_links");
  links.GET("", Handle(v1::UserClusterLinksIndex), "actions/api/int/v1.UserClusterLinksIndex");
  links.POST("", Handle(v1::UserClusterLinksCreate), "actions/api/int/v1.UserClusterLinksCreate", WrapAll({MW_RequireAdmin}));
  links.PUT("/:user_cluster_link_id", Handle(v1::UserClusterLinksUpdate), "actions/api/int/v1.UserClusterLinksUpdate",
            WrapAll({MW_RequireAdmin}));
  links.DELETE("/:user_cluster_link_id", Handle(v1::UserClusterLinksDestroy), "actions/api/int/v1.UserClusterLinksDestroy",
               WrapAll({MW_RequireAdmin}));
  web::Group& batch = links.NewGroup("/batch");
  batch.GET("/:cluster_user", Handle(v1::BatchUserClusterLinksIndex), "actions/api/int/v1.BatchUserClusterLinksIndex");
  batch.POST("/:cluster_user", Handle(v1::BatchUserClusterLinksCreate), "actions/api/int/v1.BatchUserClusterLinksCreate",
             WrapAll({MW_RequireAdmin}));
  batch.DELETE("/:cluster_user", Handle(v1::BatchUserClusterLinksDestroy),
               "actions/api/int/v1.BatchUserClusterLinksDestroy", WrapAll({MW_RequireAdmin}));

  // The meta proxy acts on the meta nodes whatever the method: only the
  // console's own pages may call it.
  cluster.ANY("/meta/:endpoint", Handle(MetaProxy), "actions.MetaProxy", {Wrap(MW_ConsoleClientOnly(thisServer()))});
}

// Every route of the console, in the order of the route table; the routes
// whose body limit is not the JSON one are noted in `sizes`.
void routes(web::Router& r, BodySizes& sizes) {
  const auto limits = signInThrottles();
  oauthRoutes(r);
  homeRoutes(r, sizes, limits);
  signupRoutes(r, sizes);
  clusterRoutes(r, sizes);
  apiV1Routes(r.NewGroup("/api/v1"), limits);
  apiIntV1Routes(r.NewGroup("/api/int/v1"), limits);
}

}  // namespace

ctx::Handler MW_JobsService(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    c.SetJobs(JobsService);
    return next(c);
  };
}

ctx::Middleware MW_ConsoleURL(std::string url) {
  return [url = std::move(url)](ctx::Handler next) -> ctx::Handler {
    return [url, next = std::move(next)](ctx::Context& c) -> base::Error {
      c.Set("console_url", url);
      return next(c);
    };
  };
}

ctx::Middleware MW_DefaultContentType(std::string content_type) {
  return [content_type = std::move(content_type)](ctx::Handler next) -> ctx::Handler {
    return [content_type, next = std::move(next)](ctx::Context& c) -> base::Error {
      web::Request& req = c.Request();
      if (req.header.Get("Content-Type").empty()) req.header.Set("Content-Type", content_type);
      return next(c);
    };
  };
}

ctx::Handler JobsIndex(std::shared_ptr<jobs::Service> jobs) {
  return [jobs = std::move(jobs)](ctx::Context& c) -> base::Error {
    if (!jobs) return kErrNoJobQueue;
    // The data-node addresses of a job are shown to an administrator, and to
    // a signed-in user linked to the job's cluster; never to anyone else.
    const models::User* me = c.CurrentUser();
    jobs::Service::EntryFilter filter;
    if (me == nullptr) {
      filter = [](const jobs::Job&, std::string entry) { return WithoutAddresses(std::move(entry)); };
    } else if (!me->Admin) {
      models::Tx* tx = c.TX();
      if (!tx) return ctx::ErrNoTx;
      auto links = models::All<models::UserClusterLink>(*tx, "user_id = ?", {me->ID});
      if (!links) return links.error();
      std::set<std::string> linked;
      for (const auto& l : *links) linked.insert(l.ClusterID);
      filter = [linked = std::move(linked)](const jobs::Job& job, std::string entry) -> base::Result<std::string> {
        const std::string cluster = JobCluster(job);
        if (!cluster.empty() && linked.contains(cluster)) return entry;
        return WithoutAddresses(std::move(entry));
      };
    }
    auto body = jobs->JobList(filter);
    if (!body) return body.error();
    return c.Blob(200, "application/json", *body);
  };
}

ctx::Handler ClusterJobsIndex(std::shared_ptr<jobs::Service> jobs) {
  return [jobs = std::move(jobs)](ctx::Context& c) -> base::Error {
    if (!jobs) return kErrNoJobQueue;
    // The cluster the request is served for, as the cluster's other routes
    // find it; its jobs are told by the cluster's ID, since shard IDs and
    // even node addresses may repeat on another cluster.
    auto cluster = c.CurrentCluster();
    if (!cluster) return cluster.error();
    auto id = cluster->Uint64();
    if (!id) return id.error();
    auto body = jobs->JobList({}, [id = *id](const jobs::Job& job) { return JobClusterID(job) == id; });
    if (!body) return body.error();
    return c.Blob(200, "application/json", *body);
  };
}

web::HttpHandler App() {
  // The request log, the sign-in limits and the registration checks believe
  // the client-address header from these proxies only. `server` start-up
  // stops on a list that does not parse before it builds the router; should
  // one come here all the same, no proxy is trusted.
  auto trust = reverb::ParseProxyTrust(config::Config.TrustedProxies, config::Config.ClientAddressHeader);
  reverb::SetProxyTrust(trust ? std::move(*trust) : reverb::ProxyTrust{});
  auto r = std::make_shared<web::Router>();
  setOAuthProviderName();
  // Cloud sign-in offers the providers configured at this moment.
  oauth::UseProviders(OAuthProviders(config::Config.URL));
  useGlobalChain(*r);
  BodySizes sizes;
  routes(*r, sizes);
  return [r](web::Request& req, web::ResponseWriter& w) { r->ServeHTTP(req, w); };
}

std::function<std::size_t(std::string_view, std::string_view)> BodyLimitFor(BodyLimits limits) {
  // The route table as App registers it, for matching only: a request's
  // route, and so its size, is found before its body is read.
  auto r = std::make_shared<web::Router>();
  auto sizes = std::make_shared<BodySizes>();
  routes(*r, *sizes);
  return [r, sizes, limits](std::string_view method, std::string_view path) -> std::size_t {
    auto m = r->Find(method, path);
    if (!m) return limits.json;
    auto it = sizes->find({std::string(method), m->pattern});
    return it == sizes->end() ? limits.json : limits.*(it->second);
  };
}

}  // namespace actions
