// The cluster registry: the client of every managed cluster by cluster ID.
//
// Requests ask the process-wide registry `M` for the client of the cluster
// they are about; the lookup takes the registry's read lock only and makes
// no network call. Clients are added at start-up and live as long as the
// process.
//
// Thread safety: Service may be used from any thread at once (readers-writer
// lock). `M` is set once before the HTTP server starts and only read after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "base/error.h"

namespace metamaster {

// "Cluster Not Found": the registry holds no client under that ID.
extern const base::Error ErrClusterNotFound;

// The per-cluster client bundle. Its operations are added by the cluster
// service; the web layer only hands it on.
class Client {
 public:
  virtual ~Client() = default;
};

class Service {
 public:
  Service() = default;

  // The client of the cluster, or ErrClusterNotFound.
  base::Result<std::shared_ptr<Client>> Get(std::uint64_t cluster_id) const;
  // Registers (or replaces) the client of a cluster.
  void Put(std::uint64_t cluster_id, std::shared_ptr<Client> client);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
};

// The process-wide cluster registry; null until start-up sets it.
extern std::shared_ptr<Service> M;

}  // namespace metamaster
