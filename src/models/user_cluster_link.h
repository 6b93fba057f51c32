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

// Validates the links in their order, each with what it names
// (ValidateReferences), and returns the messages of the first invalid one,
// storing nothing. Else writes each link in one statement (models::Upsert):
// inserted when its user has no link to its cluster, else that stored link
// takes its cluster user; two transactions that write the same link at once
// both succeed, one after the other. The links are written in the order of
// their user IDs (then cluster IDs), whatever their order in the list, so
// that transactions writing several take the rows' locks in one order and
// never wait for each other in a circle. Each link then holds its row as
// stored: its ID and times, also those of a link that was there before. A
// failed look-up or write is returned.
validate::Outcome CreateOrUpdateUserClusterLinks(Tx& tx, UserClusterLinks& links);

// CreateOrUpdateUserClusterLinks of the one link.
validate::Outcome CreateOrUpdateUserClusterLink(Tx& tx, UserClusterLink& link);

// The console user's link to the cluster whose ID is `cluster_id`, as
// Where::ID takes it; kErrNoRows when there is none. On MySQL the unique index on user and cluster may still refuse a
// link for another spelling of a linked cluster's ID (other letter case,
// trailing blanks): creating one fails with kErrUniqueViolation.
base::Result<UserClusterLink> FindUserClusterLink(Tx& tx, std::int64_t user_id, std::string_view cluster_id);

// Whether the console user has a link to the cluster (its ID as Where::ID
// takes it).
base::Result<bool> LinkedToCluster(Tx& tx, std::int64_t user_id, std::string_view cluster_id);
// Whether any console user has a link to the cluster (its ID as Where::ID
// takes it).
base::Result<bool> ClusterHasLinks(Tx& tx, std::string_view cluster_id);

// Deletes the links of the cluster user `cluster_user` (compared exactly) on
// the cluster whose ID is `cluster_id` (Where::ID), but for the console user
// `keep`'s. One link after the other, each by its user and cluster, in the
// order of their user IDs, as CreateOrUpdateUserClusterLinks writes links:
// a statement that picked the rows by cluster user would read, and on MySQL
// lock, every row of the table in the order of the rows' IDs, and meet the
// writers of links the other way round. The links are those the
// transaction sees; one that another transaction wrote since may stay.
base::Error DeleteClusterUserLinks(Tx& tx, std::string_view cluster_id, std::string_view cluster_user,
                                   std::int64_t keep);

// Deletes every link to the cluster whose ID is `cluster_id` (Where::ID), as
// the cluster's rows are deleted.
base::Error DeleteUserClusterLinks(Tx& tx, std::string_view cluster_id);

// The first products row (by ID) of a cluster the console user is linked to,
// the cluster IDs compared byte for byte; kErrNoRows when none.
base::Result<Product> FirstLinkedProduct(Tx& tx, std::int64_t user_id);

}  // namespace models
