#include "models/linked_clusters.h"

#include <utility>

#include "models/product.h"

namespace models {

bool LinkedClusters::Has(std::string_view cluster_id) const {
  // The store's own spelling of an ID of 2^63 and more names no cluster;
  // any other text is compared, exactly, as the store keeps it.
  if (IDFromStore(cluster_id) != cluster_id) return false;
  return stored_.contains(IDToStore(cluster_id));
}

base::Result<LinkedClusters> LinkedClusters::read(Tx& tx, std::string_view sql, const std::vector<Value>& args) {
  auto rows = tx.Query(sql, args, 1);
  if (!rows) return base::Fail(rows.error());
  LinkedClusters out;
  for (auto& row : *rows) {
    if (!row.empty() && row[0]) out.stored_.insert(std::move(*row[0]));
  }
  return out;
}

base::Result<LinkedClusters> ClustersWithLinks(Tx& tx) {
  return LinkedClusters::read(tx, "select distinct cluster_id from user_cluster_links", {});
}

base::Result<LinkedClusters> ClustersLinkedTo(Tx& tx, std::int64_t user_id) {
  return LinkedClusters::read(tx, "select distinct cluster_id from user_cluster_links where user_id = ?", {user_id});
}

}  // namespace models
