#include "metamaster/service.h"

#include <mutex>

namespace metamaster {

const base::Error ErrClusterNotFound = base::Error::New("Cluster Not Found");

std::shared_ptr<Service> M;

base::Result<std::shared_ptr<Client>> Service::Get(std::uint64_t cluster_id) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = clients_.find(cluster_id);
  if (it == clients_.end()) return base::Fail(ErrClusterNotFound);
  return it->second;
}

void Service::Put(std::uint64_t cluster_id, std::shared_ptr<Client> client) {
  std::unique_lock<std::shared_mutex> l(mu_);
  clients_[cluster_id] = std::move(client);
  origins_.erase(cluster_id);
}

}  // namespace metamaster
