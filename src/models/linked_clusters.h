// LinkedClusters: the clusters that user-cluster links name, read in one
// statement, for a caller that asks about many clusters at once (the cluster
// list): Has answers for each cluster as ClusterHasLinks, or, for the links
// of one console user, LinkedToCluster would, without a statement per
// cluster.
//
// Thread safety: a plain value; the reads use the given transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/tx.h"
#include "models/value.h"

namespace models {

class LinkedClusters {
 public:
  // Whether a link names the cluster whose ID is `cluster_id`, as Where::ID
  // compares it.
  bool Has(std::string_view cluster_id) const;

 private:
  friend base::Result<LinkedClusters> ClustersWithLinks(Tx& tx);
  friend base::Result<LinkedClusters> ClustersLinkedTo(Tx& tx, std::int64_t user_id);
  static base::Result<LinkedClusters> read(Tx& tx, std::string_view sql, const std::vector<Value>& args);

  std::set<std::string, std::less<>> stored_;  // the cluster IDs as the store keeps them
};

// The clusters any console user is linked to.
base::Result<LinkedClusters> ClustersWithLinks(Tx& tx);
// The clusters the console user is linked to.
base::Result<LinkedClusters> ClustersLinkedTo(Tx& tx, std::int64_t user_id);

}  // namespace models
