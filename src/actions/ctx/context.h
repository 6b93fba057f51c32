// The console's request context.
//
// Every middleware and handler of the console takes this context
// (`base::Error(ctx::Context&)`). It is a view of the router's context of the
// request (web::Context: request, response, path parameters, answers) and
// holds what the console's middleware provide during the request, each
// behind a typed accessor: the store transaction (MW_Transaction), the
// current user (MW_CurrentUser), the current cluster and its client (looked
// up on first use), the request log (RequestLogger), the job queue
// (MW_JobsService), the cluster's databases (MW_SetDatabases,
// MW_CurrentDatabase) and the work that waits for the commit. Beside them it
// keeps the session, the logger of the request, the templates rendered, the
// last error handled, the render engine and the data table that pages are
// rendered against.
//
// The data table holds what templates read. Written here: "extension" and
// "_layout", "is_development", "routes", "request" (at creation);
// "current_user", "current_cluster", "active_cluster", "databases",
// "current_database" and "active_database" by their setters. Handlers add the
// values of their own pages.
//
// The console's routes and middleware are registered on the router through
// Handle and Wrap (handler.h).
//
// The per-request logger writes to standard output; its levelled lines read
// "${level}\t${time_rfc3339} ${long_file}:${line} : ${message}\n" with the
// level name in colour.
//
// Thread safety: belongs to the request's thread; only RenderedTemplates is
// guarded (by its mutex).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/service.h"
#include "models/product.h"
#include "models/tx.h"
#include "models/user.h"
#include "models/user_cluster_link.h"
#include "reverb/sess/session.h"
#include "web/context.h"

namespace jobs {
class Service;
}
namespace reverb {
class Logger;
}

namespace actions::ctx {

// "No Clusters": no cluster is registered in the console store.
extern const base::Error ErrNoClusters;
// A step that needs the request's store transaction found none (a route
// without the transaction middleware): 500.
extern const base::Error ErrNoTx;

class RenderEngine;

// The template data: values by key.
using DataTable = std::map<std::string, std::any, std::less<>>;

// A cluster's databases (what MW_SetDatabases finds).
using DatabaseInfos = std::vector<kestrodb::services::meta::DatabaseInfo>;

// Line template of the per-request logger's levelled lines.
inline constexpr std::string_view kLogLineTemplate =
    "${level}\t${time_rfc3339} ${long_file}:${line} : ${message}\n";

class Context final : public web::Context {
 public:
  // A console context over the router's context of the request: opens the
  // session, makes the logger, sets "extension" to ".html", the layout
  // "application", and the data keys named above.
  explicit Context(const web::Context& request);
  ~Context() override;

  // The request's store transaction (set by the transaction middleware).
  models::Tx* TX() { return tx_; }
  void SetTX(models::Tx* tx) { tx_ = tx; }
  // Commits what the request wrote so far and hands the store back
  // (Tx::Suspend) before the request waits on a cluster, so that a slow or
  // silent cluster keeps no other request from the store (on sqlite3 its
  // write lock is process-wide). The request's next store call begins a
  // transaction of its own, which takes the store again: read what the
  // request needs from the store first. Nothing to do without a transaction.
  base::Error ReleaseStore();
  // The signed-in user, or nullptr.
  const models::User* CurrentUser() const { return cached_.current_user ? &*cached_.current_user : nullptr; }
  void SetCurrentUser(models::User u);
  // The cluster of the path's "cluster_id", else the first registered one;
  // ErrNoClusters when none is registered. Cached for the request.
  base::Result<models::Cluster> CurrentCluster();
  // The stored row CurrentCluster stands for (nullptr when no cluster is
  // registered), without choosing it for the session. A row found is kept
  // for the request (the cluster access check and CurrentCluster both ask);
  // a failed or empty read is made again at the next call.
  base::Result<const models::Product*> ServedProduct();
  // The current cluster when CurrentCluster has found it already, else
  // nullptr; never looks it up.
  const models::Cluster* LookedUpCluster() const {
    return cached_.current_cluster ? &*cached_.current_cluster : nullptr;
  }
  // The signed-in user's link to the cluster `cluster_id` as the cluster
  // access check read it in this request, or nullptr. Signing a call to that
  // cluster for the user, and FindLink, take the link from here instead of
  // the store.
  const models::UserClusterLink* CheckedLink(std::string_view cluster_id) const {
    return cached_.checked_link && cached_.checked_link->ClusterID == cluster_id ? &*cached_.checked_link : nullptr;
  }
  void SetCheckedLink(models::UserClusterLink link) { cached_.checked_link = std::move(link); }
  // The link of the user `user_id` to the cluster `cluster_id`: the checked
  // link when it is that user's link to that cluster, else read through the
  // request's store transaction (kErrNoRows when there is none).
  base::Result<models::UserClusterLink> FindLink(std::int64_t user_id, std::string_view cluster_id);
  // The current cluster's client from the registry; cached for the request.
  base::Result<std::shared_ptr<metamaster::Client>> MetaClient();
  // The request log ("Started"/"Completed" lines and their timings), or
  // nullptr outside the request logger.
  reverb::Logger* RequestLog() { return request_log_; }
  void SetRequestLog(reverb::Logger* lg) { request_log_ = lg; }
  // The process's job queue, or nullptr.
  const std::shared_ptr<jobs::Service>& Jobs() const { return cached_.jobs; }
  void SetJobs(std::shared_ptr<jobs::Service> jobs) { cached_.jobs = std::move(jobs); }
  // The current cluster's databases and the current one, or nullptr.
  const DatabaseInfos* Databases() const { return cached_.databases ? &*cached_.databases : nullptr; }
  void SetDatabases(DatabaseInfos dbs);
  const kestrodb::services::meta::DatabaseInfo* CurrentDatabase() const {
    return cached_.current_database ? &*cached_.current_database : nullptr;
  }
  void SetCurrentDatabase(kestrodb::services::meta::DatabaseInfo db);

  // Work that waits for the request's store changes to be committed (see
  // after_commit.h).
  std::vector<std::function<void()>>& AfterCommitWork() { return cached_.after_commit; }
  // Keeps `held` as long as the request's values (the room an answer takes
  // while it is built and answered: AnswerRoom).
  void Keep(std::shared_ptr<const void> held) { cached_.kept.push_back(std::move(held)); }
  bool keep_on_refusal = false;
  // Set once the request has done something outside the store that running
  // it again would repeat (see ctx::ActedOutsideStore in after_commit.h).
  bool acted_outside_store = false;

  // The values looked up and cached for the request (see the accessors
  // above), the work after commit and the last error.
  struct Cached {
    std::optional<models::User> current_user;
    std::optional<models::Cluster> current_cluster;
    std::optional<models::Product> served_product;
    std::optional<models::UserClusterLink> checked_link;
    std::shared_ptr<metamaster::Client> meta_client;
    std::shared_ptr<jobs::Service> jobs;
    std::optional<DatabaseInfos> databases;
    std::optional<kestrodb::services::meta::DatabaseInfo> current_database;
    std::vector<std::function<void()>> after_commit;
    std::vector<std::shared_ptr<const void>> kept;
    base::Error last_error;
  };

  // What the middleware and the handler inside the store transaction may
  // change of the request: the data table, the session's values, the
  // templates rendered, the cached values and the two marks. The transaction
  // middleware keeps the state from before the chain and goes back to it to
  // run the chain again (the response it keeps itself).
  struct Checkpoint {
    DataTable data;
    std::optional<reverb::sess::SessionState> session;
    std::vector<std::string> rendered;
    Cached cached;
    bool keep_on_refusal = false;
    bool acted_outside_store = false;
  };
  Checkpoint TakeCheckpoint();
  void Rewind(const Checkpoint& cp);

  // Stores the user's ID under "user_id", the fingerprint of its current
  // password hash under "auth_fingerprint" and a new random session ID under
  // "session_id" (what a sign-out records) in the session and saves it;
  // then marks the browser as one that signed in to the user's account
  // (sign_in_marker.h). Every sign-in goes through here.
  base::Error Login(const models::User& u);
  // Login, then a 302 to "/".
  base::Error LoginAndRedirect(const models::User& u);

  // Writes the status, then renders the page `name` (in the layout) into
  // the server's response writer.
  base::Error HTML(int status, std::string_view name);
  // The same with ".js" templates and "application/javascript".
  base::Error JavaScript(int status, std::string_view name);

  ctx::RenderEngine& Engine() { return *engine_; }

  // The last error handled.
  const base::Error& Err() const { return cached_.last_error; }
  // Records the error and logs it at error level; writes no response.
  void Error(const base::Error& err, std::source_location loc = std::source_location::current());
  // Error, then returns the error unchanged: for errors that are logged
  // where they happen (a template that fails inside a page). Handlers return
  // their errors to the error handler instead, which logs server errors.
  base::Error HandleError(const base::Error& err, std::source_location loc = std::source_location::current());

  // A template value under `key`.
  void Set(std::string key, std::any value) { Data[std::move(key)] = std::move(value); }
  // The request's Content-Type exactly as sent.
  std::string ContentType();
  // Whether errors answer this request in JSON rather than as a page: its
  // Content-Type is exactly "application/json".
  bool WantsJSON() { return Request().header.Get("Content-Type") == "application/json"; }
  std::string Layout();
  // "layouts/<name><extension>", or "" for an empty name.
  void SetLayout(std::string_view name);
  std::string Extension();
  void SetExtension(std::string_view ext);
  // Runs `render`, then, whatever its outcome, notes `name` in
  // RenderedTemplates, adds the time taken to the request log under "Views"
  // and writes "  Rendered <name> <time>".
  base::Error LogRenderedTemplate(std::string_view name, const std::function<base::Error()>& render);
  // The HTTP server's response writer beneath the router.
  web::ResponseWriter& RawResponse() { return Response().Writer(); }

  DataTable Data;
  reverb::sess::Session Session;
  std::vector<std::string> RenderedTemplates;

 private:
  models::Tx* tx_ = nullptr;
  Cached cached_;
  reverb::Logger* request_log_ = nullptr;

  web::Logger logger_;
  web::Logger* router_logger_;
  std::mutex mu_;
  std::unique_ptr<ctx::RenderEngine> engine_;
};

// The session key that binds a sign-in to the password it was made with.
inline constexpr std::string_view kAuthFingerprintKey = "auth_fingerprint";

// The session key of the sign-in's own ID: 32 random hexadecimal
// characters, new at each sign-in. A session without one is not signed in.
inline constexpr std::string_view kSessionIDKey = "session_id";

// A short keyed fingerprint of the user's ID and current password hash. A
// session is signed in only while the fingerprint it holds is that of the
// stored hash, so a password change or reset signs every other browser out.
std::string PasswordFingerprint(const models::User& u);

}  // namespace actions::ctx
