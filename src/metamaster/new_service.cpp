#include <map>
#include <thread>

#include <fmt/format.h>

#include "metamaster/service.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/product.h"

namespace metamaster {

namespace {

constexpr const char* kLogPrefix = "[metamaster] ";

// The cluster meta client is not part of this build yet: every cluster is
// reported, none is connected.
const base::Error& ErrNoMetaClient() {
  static const base::Error e = base::Error::New("connecting to clusters is not available in this build");
  return e;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

std::string ClusterError::Text() const {
  std::string out;
  for (const auto& [id, err] : errors_) out += fmt::format("Cluster ID: {} - Err: {}\n", id, err.Text());
  return out;
}

std::size_t Service::Size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return clients_.size();
}

base::Error Service::Close() {
  std::unique_lock<std::shared_mutex> l(mu_);
  std::map<std::uint64_t, base::Error> failed;
  for (const auto& [id, client] : clients_) {
    if (!client) continue;
    if (base::Error err = client->Close()) failed.emplace(id, err);
  }
  if (failed.empty()) return {};
  return base::Error::From(std::make_shared<ClusterError>(std::move(failed)));
}

bool Service::WaitReady(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(ready_mu_);
  return ready_cv_.wait_for(l, timeout, [this] { return ready_; });
}

void Service::setReady() {
  {
    std::lock_guard<std::mutex> l(ready_mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
}

base::Result<std::vector<ClusterAddress>> Service::registeredClusters(models::Connection& db) {
  std::vector<ClusterAddress> out;
  base::Error err = db.Transaction([&](models::Tx& tx) -> base::Error {
    auto rows = models::All<models::Cluster>(tx);
    if (!rows) return rows.error();
    // One entry per cluster, its nodes' addresses in the store's order.
    std::map<std::uint64_t, std::size_t> index;
    for (const auto& c : *rows) {
      auto id = c.Uint64();
      if (!id) {
        lg_->Printf("Cluster {:?}: unreadable cluster ID: {}", c.ClusterID, id.error().Text());
        continue;
      }
      auto [it, added] = index.emplace(*id, out.size());
      if (added) out.push_back(ClusterAddress{*id, {}, false});
      if (!c.Host.empty()) out[it->second].urls.push_back(c.Host);
    }
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Error Service::connect(const ClusterAddress&) { return ErrNoMetaClient(); }

void Service::connectAll(const std::vector<config::MetaConfig>& configured,
                         const std::shared_ptr<models::Connection>& db) {
  std::vector<ClusterAddress> clusters;
  if (db) {
    auto registered = registeredClusters(*db);
    if (!registered) {
      lg_->Printf("Unable to read the registered clusters: {}", registered.error().Text());
    } else {
      clusters = std::move(*registered);
    }
  }
  for (const auto& m : configured) clusters.push_back(ClusterAddress{0, m.URLs, m.TLS});
  if (clusters.empty()) lg_->Print("No clusters to connect");
  for (const auto& c : clusters) {
    std::string name = c.id != 0 ? fmt::format("Cluster ID: {}", c.id) : "Configured cluster";
    if (base::Error err = connect(c)) {
      lg_->Printf("{} ({}{}): not connected: {}", name, Join(c.urls), c.tls ? ", TLS" : "", err.Text());
    }
  }
  setReady();
}

void Service::start(std::vector<config::MetaConfig> clusters, std::shared_ptr<models::Connection> db) {
  {
    std::lock_guard<std::mutex> l(ready_mu_);
    ready_ = false;
  }
  std::thread([self = shared_from_this(), clusters = std::move(clusters), db = std::move(db)] {
    self->connectAll(clusters, db);
  }).detach();
}

std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, base::Logger::Sink log) {
  auto s = std::make_shared<Service>();
  s->lg_ = std::make_unique<base::Logger>(std::move(log), kLogPrefix);
  s->start(std::move(clusters), std::move(db));
  return s;
}

std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, FILE* log) {
  auto s = std::make_shared<Service>();
  s->lg_ = std::make_unique<base::Logger>(log, kLogPrefix);
  s->start(std::move(clusters), std::move(db));
  return s;
}

}  // namespace metamaster
