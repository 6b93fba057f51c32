// The link between a console user and the cluster user it acts as on one
// cluster (table user_cluster_links, unique on user_id and cluster_id).
//
// Thread safety: a plain record; operations use the given transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/mapper.h"
#include "models/product.h"
#include "models/tx.h"
#include "validate/errors.h"

namespace models {

struct UserClusterLink {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string ClusterID;
  std::string ClusterUser;
  Time CreatedAt{};
  Time UpdatedAt{};

  static std::string_view TableName() { return "user_cluster_links"; }
  static const std::vector<Field<UserClusterLink>>& Fields();

  // "Cluster User", "ClusterID" present and "UserID" not 0.
  validate::Errors Validate() const;
  // What the link names exists: a console user of ID UserID ("UserID"),
  // and a registered cluster (a products row) whose ID is ClusterID in its
  // one spelling (ParseReportedID; "ClusterID"), so that a link never waits
  // for whatever registers later under an ID. A failed look-up is returned.
  validate::Outcome ValidateReferences(Tx& tx) const;
};

using UserClusterLinks = std::vector<UserClusterLink>;

// Validates the link and what it names (ValidateReferences); with messages
// stores nothing. Else inserts it when no
// link of the same user and cluster exists (the link then carries its ID),
// or sets that stored link's cluster user. A failed look-up is returned. An
// insert that another transaction's link of the same user and cluster beat
// to the unique index fails with kErrConflict (conflict.h): run again from
// its start, the work finds that link and changes it.
validate::Outcome CreateOrUpdateUserClusterLink(Tx& tx, UserClusterLink& link);

// The console user's link to the cluster whose ID is `cluster_id`, as
// Where::ID takes it; kErrNoRows when there is none. On MySQL the unique index on user and cluster may still refuse a
// link for another spelling of a linked cluster's ID (other letter case,
// trailing blanks): creating one fails with kErrUniqueViolation.
base::Result<UserClusterLink> FindUserClusterLink(Tx& tx, std::int64_t user_id, std::string_view cluster_id);

// Whether the console user has a link to the cluster (its ID as Where::ID
// takes it).
base::Result<bool> LinkedToCluster(Tx& tx, std::int64_t user_id, std::string_view cluster_id);

// Deletes every link to the cluster whose ID is `cluster_id` (Where::ID), as
// the cluster's rows are deleted.
base::Error DeleteUserClusterLinks(Tx& tx, std::string_view cluster_id);

// The first products row (by ID) of a cluster the console user is linked to,
// the cluster IDs compared byte for byte; kErrNoRows when none.
base::Result<Product> FirstLinkedProduct(Tx& tx, std::int64_t user_id);

}  // namespace models
