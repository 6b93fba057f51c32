// The cluster registry: the client of every managed cluster by cluster ID.
//
// Requests ask the process-wide registry `M` for the client of the cluster
// they are about; the lookup takes the registry's read lock only and makes
// no network call. Clients are added at start-up and live as long as the
// process.
//
// `NewService` makes the registry the `server` start-up uses: it returns at
// once and connects the clusters in one background task of its own (every
// cluster registered in the console store, then every cluster of the
// configuration's `meta` list), logging each failure through its "[metamaster] "
// logger and never returning one. `WaitReady` waits for the end of that first
// pass.
//
// Thread safety: Service may be used from any thread at once (readers-writer
// lock). `M` is set once before the HTTP server starts and only read after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "config/configuration.h"

namespace models {
class Connection;
}

namespace metamaster {

// "Cluster Not Found": the registry holds no client under that ID.
extern const base::Error ErrClusterNotFound;

// The per-cluster client bundle. Its operations are added by the cluster
// service; the web layer only hands it on.
class Client {
 public:
  virtual ~Client() = default;
  // Releases the client's connections and threads.
  virtual base::Error Close() { return {}; }
};

// Where a cluster is reached: its ID when the store knows it (0 for a
// configured cluster, whose ID its meta nodes tell), the addresses of its
// meta nodes and whether they speak TLS.
struct ClusterAddress {
  std::uint64_t id = 0;
  std::vector<std::string> urls;
  bool tls = false;
};

// The failures of Close, by cluster ID.
class ClusterError : public base::ErrorRep {
 public:
  explicit ClusterError(std::map<std::uint64_t, base::Error> errors) : errors_(std::move(errors)) {}
  // One "Cluster ID: <id> - Err: <text>" line per cluster.
  std::string Text() const override;
  const std::map<std::uint64_t, base::Error>& errors() const { return errors_; }

 private:
  std::map<std::uint64_t, base::Error> errors_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // An empty registry without a start-up task (tests, tools).
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The client of the cluster, or ErrClusterNotFound.
  base::Result<std::shared_ptr<Client>> Get(std::uint64_t cluster_id) const;
  // Registers (or replaces) the client of a cluster.
  void Put(std::uint64_t cluster_id, std::shared_ptr<Client> client);
  // Number of registered clusters.
  std::size_t Size() const;

  // Closes every registered client; the failures as one ClusterError.
  base::Error Close();

  // Waits until the start-up task's first pass over all clusters is over;
  // true when it is (at once for a service made without the task).
  bool WaitReady(std::chrono::milliseconds timeout) const;

 private:
  friend std::shared_ptr<Service> NewService(std::vector<config::MetaConfig>,
                                             std::shared_ptr<models::Connection>, FILE*);
  friend std::shared_ptr<Service> NewService(std::vector<config::MetaConfig>,
                                             std::shared_ptr<models::Connection>, base::Logger::Sink);

  // Starts the start-up task on a detached thread that holds the service.
  void start(std::vector<config::MetaConfig> clusters, std::shared_ptr<models::Connection> db);
  // The start-up task.
  void connectAll(const std::vector<config::MetaConfig>& configured,
                  const std::shared_ptr<models::Connection>& db);
  // The clusters registered in the console store.
  base::Result<std::vector<ClusterAddress>> registeredClusters(models::Connection& db);
  // Makes and registers the client of one cluster.
  base::Error connect(const ClusterAddress& cluster);
  void setReady();

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Client>> clients_;

  std::unique_ptr<base::Logger> lg_;
  mutable std::mutex ready_mu_;
  mutable std::condition_variable ready_cv_;
  bool ready_ = true;  // false while the start-up task's first pass runs
};

// The cluster service of the `server` start-up: the registry, with its
// start-up task already running. The task holds the service (and the store
// connection) until it ends; it is detached, so the process never waits for
// it. `log` receives the "[metamaster] " lines.
std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, FILE* log);
std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, base::Logger::Sink log);

// The process-wide cluster registry; null until start-up sets it.
extern std::shared_ptr<Service> M;

}  // namespace metamaster
