/*
 * One request's state is gathered here: template data, session, store transaction and a cache of
 * what was already looked up. Cluster lookups build on each other, from ServedProduct through
 * CurrentCluster to MetaClient, each keeping its successful result for later calls. TakeCheckpoint
 * and Rewind copy and restore this state so that the request can be run again. Rendering goes
 * through an engine bound to the context, and log lines go to the context's own logger while it
 * lives.
 */
#include "actions/ctx/context.h"

#include <chrono>

#include <fmt/format.h>

#include "actions/ctx/render_engine.h"
#include "actions/ctx/sign_in_marker.h"
#include "base/random_hex.h"
#include "config/env.h"
#include "models/where.h"
#include "reverb/request_logger.h"
#include "web/head.h"

namespace actions::ctx {

const base::Error ErrNoClusters = base::Error::New("No Clusters");
const base::Error ErrNoTx = base::Error::New("the request has no store transaction");

namespace {

// An absent key and a value of another type both give an empty string; the pointer form of
// any_cast returns null instead of throwing.
std::string TextAt(const DataTable& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return {};
  if (auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace

// The router's logger is remembered in the initializer list, before UseLogger replaces it, so that
// the destructor can put it back.
Context::Context(const web::Context& request)
    : web::Context(request), logger_(stdout, ""), router_logger_(&web::Context::Logger()) {
  Session = reverb::sess::GetFromCtx(*this);
  logger_.EnableColor(true);
  logger_.SetHeader(std::string(kLogLineTemplate));
  // Judged on its header alone, the request's lines wait to be known a
  // refusal's (web/head.h).
  if (const web::HeadMark* head = web::HeadMarkOf(Request())) logger_.SetOutput(head->log);
  UseLogger(logger_);
  Response().SetLogger(&logger_);
  Data["extension"] = std::string(".html");
  SetLayout("application");
  engine_ = std::make_unique<ctx::RenderEngine>(*this);
  Set("is_development", config::IsDevelopment());
  Set("routes", &Routes());
  Set("request", static_cast<const web::Request*>(&Request()));
}

// The response holds the address of logger_, which dies with this object, so it must be pointed
// back at the router's logger first.
Context::~Context() { Response().SetLogger(router_logger_); }

base::Error Context::ReleaseStore() { return tx_ ? tx_->Suspend() : base::Error(); }

Context::Checkpoint Context::TakeCheckpoint() {
  Checkpoint cp;
  cp.data = Data;
  // Copies the session's values, not the handle, so later changes to the session do not reach the
  // checkpoint.
  if (Session.valid()) cp.session = *Session.state();
  {
    std::lock_guard<std::mutex> l(mu_);
    cp.rendered = RenderedTemplates;
  }
  cp.cached = cached_;
  cp.keep_on_refusal = keep_on_refusal;
  cp.acted_outside_store = acted_outside_store;
  return cp;
}

// Restores memory only; the store's own rollback is up to the caller. The checkpoint is copied
// from, not consumed, so it can serve several reruns. Pointers obtained from ServedProduct must
// not be kept across this call, since the cache behind them is replaced.
void Context::Rewind(const Checkpoint& cp) {
  Data = cp.data;
  if (Session.valid() && cp.session) *Session.state() = *cp.session;
  {
    std::lock_guard<std::mutex> l(mu_);
    RenderedTemplates = cp.rendered;
  }
  cached_ = cp.cached;
  keep_on_refusal = cp.keep_on_refusal;
  acted_outside_store = cp.acted_outside_store;
}

void Context::SetCurrentUser(models::User u) {
  // Templates read the copy in Data and C++ code the cached one, so both are set together; the
  // copy must come before the move.
  Data["current_user"] = u;
  cached_.current_user = std::move(u);
}

void Context::SetDatabases(DatabaseInfos dbs) {
  Data["databases"] = dbs;
  cached_.databases = std::move(dbs);
}

void Context::SetCurrentDatabase(kestrodb::services::meta::DatabaseInfo db) {
  Data["active_database"] = db.Name;
  Data["current_database"] = db;
  cached_.current_database = std::move(db);
}

// Returns a pointer into the cache, a null pointer when no cluster is registered, or an error when
// the store fails. An ID that matches no row falls back to the first product, so callers that must
// not touch another cluster need ClusterClient instead.
base::Result<const models::Product*> Context::ServedProduct() {
  if (cached_.served_product) return &*cached_.served_product;
  models::Tx* tx = TX();
  if (tx == nullptr) return base::Fail("no store transaction for this request");
  std::string id = PathParam("cluster_id");
  // The path parameter is only ever bound, never written into the SQL text.
  auto row = models::First<models::Product>(*tx, models::IDIs(*tx, "cluster_id", id));
  if (!row && !row.error().Is(models::kErrNoRows)) return base::Fail(row.error());
  if (!row) {
    row = models::First<models::Product>(*tx);
    if (!row) {
      if (!row.error().Is(models::kErrNoRows)) return base::Fail(row.error());
      return nullptr;  // asked again next time: the request may register one
    }
  }
  cached_.served_product = std::move(*row);
  return &*cached_.served_product;
}

base::Result<models::Cluster> Context::CurrentCluster() {
  if (cached_.current_cluster) return *cached_.current_cluster;
  auto row = ServedProduct();
  if (!row) return base::Fail(row.error());
  if (*row == nullptr) {
    // Forgets the remembered cluster, since none is left for it to name.
    Session.Delete("active_cluster");
    (void)Session.Save();  // the answer is the missing cluster either way
    return base::Fail(ErrNoClusters);
  }
  models::Cluster cluster;
  static_cast<models::Product&>(cluster) = **row;
  // Cached only once a cluster is found, so the template values and the session's choice are set
  // on the first successful call and not again.
  cached_.current_cluster = cluster;
  Set("current_cluster", cluster);
  Set("active_cluster", cluster.ClusterID);
  Session.Set("active_cluster", cluster.ClusterID);
  (void)Session.Save();  // remembering the choice is a convenience
  return cluster;
}

base::Result<models::UserClusterLink> Context::FindLink(std::int64_t user_id, std::string_view cluster_id) {
  const std::optional<models::UserClusterLink>& checked = cached_.checked_link;
  // A link already checked for exactly this user and cluster is answered from memory, without
  // needing a transaction; any other pair is queried.
  if (checked && checked->UserID == user_id && checked->ClusterID == cluster_id) {
    return *checked;
  }
  if (tx_ == nullptr) return base::Fail(ErrNoTx);
  return models::FindUserClusterLink(*tx_, user_id, cluster_id);
}

// Failures are not cached: a later call in the same request tries the registry again.
base::Result<std::shared_ptr<metamaster::Client>> Context::MetaClient() {
  if (cached_.meta_client) return cached_.meta_client;
  auto cluster = CurrentCluster();
  if (!cluster) return base::Fail(cluster.error());
  auto id = cluster->Uint64();
  if (!id) return base::Fail(id.error());
  if (!metamaster::M) return base::Fail(metamaster::ErrClusterNotFound);
  auto client = metamaster::M->Get(*id);
  if (!client) return base::Fail(client.error());
  cached_.meta_client = *client;
  return *client;
}

std::string PasswordFingerprint(const models::User& u) {
  // The password hash is part of the input, so changing the password changes the fingerprint, and
  // the user ID keeps two accounts with equal hashes apart.
  return reverb::sess::Store().Fingerprint("console user password", std::to_string(u.ID) + ":" + u.Hash);
}

base::Error Context::Login(const models::User& u) {
  // The random ID is drawn before the session is touched, so a failure here leaves the session as
  // it was.
  auto id = base::RandomHex(32);
  if (!id) return id.error();
  Session.Set("user_id", static_cast<std::int64_t>(u.ID));
  Session.Set(std::string(kSessionIDKey), std::move(*id));
  Session.Set(std::string(kAuthFingerprintKey), PasswordFingerprint(u));
  // The browser is marked as the user's own only after the session was saved; a failed save
  // returns without it.
  if (base::Error err = Session.Save()) return err;
  // Whichever way the user signed in, this browser is his own.
  RememberSignIn(*this, SignInAccount(u.Email));
  return {};
}

base::Error Context::LoginAndRedirect(const models::User& u) {
  if (base::Error err = Login(u)) return err;
  return Redirect(302, "/");
}

base::Error Context::HTML(int status, std::string_view name) {
  // The status goes out before rendering starts, so a template error can no longer change it and
  // is only returned.
  Response().WriteHeader(status);
  return engine_->RenderTemplate(Response(), name);
}

base::Error Context::JavaScript(int status, std::string_view name) {
  SetExtension(".js");
  // Headers must be set before WriteHeader sends them.
  RawResponse().Header().Set("Content-Type", "application/javascript");
  Response().WriteHeader(status);
  return engine_->RenderTemplate(Response(), name);
}

void Context::Error(const base::Error& err, std::source_location loc) {
  cached_.last_error = err;
  logger_.Error(err.Text(), loc);
}

base::Error Context::HandleError(const base::Error& err, std::source_location loc) {
  Error(err, loc);
  return err;
}

std::string Context::ContentType() { return std::string(Request().header.Get("Content-Type")); }

std::string Context::Layout() { return TextAt(Data, "_layout"); }

void Context::SetLayout(std::string_view name) {
  Data["_layout"] = std::string(name);
  // The extension is fixed at the time of this call: "application" with ".html" gives
  // "layouts/application.html", and a later SetExtension does not alter it. An empty name stays
  // empty.
  if (!name.empty()) Data["_layout"] = fmt::format("layouts/{}{}", name, Extension());
}

std::string Context::Extension() {
  if (Data.find("extension") != Data.end()) return TextAt(Data, "extension");
  return ".html";
}

void Context::SetExtension(std::string_view ext) { Data["extension"] = std::string(ext); }

base::Error Context::LogRenderedTemplate(std::string_view name, const std::function<base::Error()>& render) {
  auto start = std::chrono::steady_clock::now();
  // The work sits in a destructor so that the template is recorded and timed after render returns,
  // whether it succeeded, failed or threw.
  struct Finish {
    Context* c;
    std::string_view name;
    std::chrono::steady_clock::time_point start;
    ~Finish() {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                   .count();
      {
        // The lock covers only the shared list and is released before anything is logged.
        std::lock_guard<std::mutex> l(c->mu_);
        c->RenderedTemplates.emplace_back(name);
      }
      if (reverb::Logger* lg = c->RequestLog()) lg->AddDurations("Views", {d});
      c->logger_.Print(fmt::format("  Rendered {} {}", name, reverb::FormatLogDuration(d)));
    }
  } finish{this, name, start};
  return render();
}

}  // namespace actions::ctx
