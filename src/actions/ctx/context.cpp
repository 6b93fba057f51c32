#include "actions/ctx/context.h"

#include "actions/ctx/render_engine.h"
#include "base/random_hex.h"
#include "config/env.h"

namespace actions::ctx {

const base::Error ErrNoClusters = base::Error::New("No Clusters");

Context::Context(web::Context& router_ctx) : reverb::Context(router_ctx) {
  engine_ = std::make_unique<ctx::RenderEngine>(*this);
  Set("is_development", config::IsDevelopment());
  Set("routes", &Routes());
  Set("request", static_cast<const web::Request*>(&RawRequest()));
}

Context::~Context() = default;

models::Tx* Context::TX() {
  auto* tx = GetAs<models::Tx*>("tx");
  return tx ? *tx : nullptr;
}

base::Error Context::ReleaseStore() {
  models::Tx* tx = TX();
  return tx ? tx->Suspend() : base::Error();
}

const models::User* Context::CurrentUser() { return GetAs<models::User>("current_user"); }

base::Result<models::Cluster> Context::CurrentCluster() {
  if (auto* c = GetAs<models::Cluster>("current_cluster")) return *c;
  models::Tx* tx = TX();
  if (tx == nullptr) return base::Fail("no store transaction for this request");
  std::string id;
  for (const auto& [k, v] : PathParams()) {
    if (k == "cluster_id") id = v;
  }
  // The path parameter is only ever bound, never written into the SQL text.
  auto row = models::First<models::Product>(*tx, "cluster_id = ?", {id});
  if (!row && !row.error().Is(models::kErrNoRows)) return base::Fail(row.error());
  if (!row) {
    row = models::First<models::Product>(*tx);
    if (!row) {
      if (!row.error().Is(models::kErrNoRows)) return base::Fail(row.error());
      Session.Delete("active_cluster");
      (void)Session.Save();
      return base::Fail(ErrNoClusters);
    }
  }
  models::Cluster cluster;
  static_cast<models::Product&>(cluster) = *row;
  Set("current_cluster", cluster);
  Set("active_cluster", cluster.ClusterID);
  Session.Set("active_cluster", cluster.ClusterID);
  (void)Session.Save();
  return cluster;
}

base::Result<std::shared_ptr<metamaster::Client>> Context::MetaClient() {
  if (auto* m = GetAs<std::shared_ptr<metamaster::Client>>("meta_client")) return *m;
  auto cluster = CurrentCluster();
  if (!cluster) return base::Fail(cluster.error());
  auto id = cluster->Uint64();
  if (!id) return base::Fail(id.error());
  if (!metamaster::M) return base::Fail(metamaster::ErrClusterNotFound);
  auto client = metamaster::M->Get(*id);
  if (!client) return base::Fail(client.error());
  Set("meta_client", *client);
  return *client;
}

std::string PasswordFingerprint(const models::User& u) {
  return reverb::sess::Store().Fingerprint("console user password", std::to_string(u.ID) + ":" + u.Hash);
}

base::Error Context::Login(const models::User& u) {
  auto id = base::RandomHex(32);
  if (!id) return id.error();
  Session.Set("user_id", static_cast<std::int64_t>(u.ID));
  Session.Set(std::string(kSessionIDKey), std::move(*id));
  Session.Set(std::string(kAuthFingerprintKey), PasswordFingerprint(u));
  return Session.Save();
}

base::Error Context::LoginAndRedirect(const models::User& u) {
  if (base::Error err = Login(u)) return err;
  return Redirect(302, "/");
}

base::Error Context::HTML(int status, std::string_view name) {
  Response().WriteHeader(status);
  return engine_->RenderTemplate(Response(), name);
}

base::Error Context::JavaScript(int status, std::string_view name) {
  SetExtension(".js");
  RawResponse().Header().Set("Content-Type", "application/javascript");
  Response().WriteHeader(status);
  return engine_->RenderTemplate(Response(), name);
}

web::Handler Setter(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    Context cc(c);
    return next(cc);
  };
}

}  // namespace actions::ctx
