// The console's request context.
//
// Every middleware and handler of the console gets this context: the web
// request context (data table, logger, session, rendered templates) plus the
// render engine, and the accessors the pages and APIs share: the request's
// store transaction, the current user, the current cluster and its client,
// login and page answers. `Setter`, the first middleware of the global chain,
// puts one in place of the router's context for every request.
//
// Data keys written here: "is_development", "routes", "request" (at
// creation); "current_cluster", "active_cluster", "meta_client" (cached
// look-ups). Read: "tx" (models::Tx*), "current_user" (models::User).
//
// Thread safety: belongs to the request's thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "metamaster/service.h"
#include "models/product.h"
#include "models/tx.h"
#include "models/user.h"
#include "reverb/context.h"

namespace actions::ctx {

// "No Clusters": no cluster is registered in the console store.
extern const base::Error ErrNoClusters;

class RenderEngine;

class Context : public reverb::Context {
 public:
  // NewContext.
  explicit Context(web::Context& router_ctx);
  ~Context() override;

  // The request's store transaction (set by the transaction middleware).
  models::Tx* TX();
  // Commits what the request wrote so far and hands the store back
  // (Tx::Suspend) before the request waits on a cluster, so that a slow or
  // silent cluster keeps no other request from the store (on sqlite3 its
  // write lock is process-wide). The request's next store call begins a
  // transaction of its own, which takes the store again: read what the
  // request needs from the store first. Nothing to do without a transaction.
  base::Error ReleaseStore();
  // The user under "current_user", or nullptr.
  const models::User* CurrentUser();
  // The cluster of the path's "cluster_id", else the first registered one;
  // ErrNoClusters when none is registered. Cached for the request.
  base::Result<models::Cluster> CurrentCluster();
  // The current cluster's client from the registry; cached for the request.
  base::Result<std::shared_ptr<metamaster::Client>> MetaClient();
  // Stores the user's ID under "user_id", the fingerprint of its current
  // password hash under "auth_fingerprint" and a new random session ID under
  // "session_id" (what a sign-out records) in the session and saves it.
  base::Error Login(const models::User& u);
  // Login, then a 302 to "/".
  base::Error LoginAndRedirect(const models::User& u);

  // Writes the status, then renders the page `name` (in the layout) into
  // the server's response writer.
  base::Error HTML(int status, std::string_view name) override;
  // The same with ".js" templates and "application/javascript".
  base::Error JavaScript(int status, std::string_view name);

  ctx::RenderEngine& Engine() { return *engine_; }

 private:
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

// Middleware: runs the rest of the chain with a new console context.
web::Handler Setter(web::Handler next);

}  // namespace actions::ctx
