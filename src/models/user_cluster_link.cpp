#include "models/user_cluster_link.h"

#include "validate/validators/validators.h"

namespace models {

using validate::validators::IntIsPresent;
using validate::validators::StringIsPresent;
using validate::validators::StringLengthAtMost;

const std::vector<Field<UserClusterLink>>& UserClusterLink::Fields() {
  static const std::vector<Field<UserClusterLink>> f = {
      Col("user_id", &UserClusterLink::UserID),
      Col("cluster_id", &UserClusterLink::ClusterID),
      Col("cluster_user", &UserClusterLink::ClusterUser),
  };
  return f;
}

validate::Errors UserClusterLink::Validate() const {
  return validate::Validate(StringIsPresent("Cluster User", ClusterUser), StringIsPresent("ClusterID", ClusterID),
                             IntIsPresent("UserID", UserID),
                            StringLengthAtMost("Cluster User", ClusterUser, kStringColumnSize),
                            StringLengthAtMost("ClusterID", ClusterID, kStringColumnSize));
}

validate::Outcome CreateOrUpdateUserClusterLink(Tx& tx, UserClusterLink& link) {
  validate::Errors verrs = link.Validate();
  if (verrs.HasAny()) return {std::move(verrs), {}};
  auto stored = FindUserClusterLink(tx, link.UserID, link.ClusterID);
  if (!stored) {
    if (stored.error() != kErrNoRows) return {std::move(verrs), stored.error()};
    return {std::move(verrs), Create(tx, link)};
  }
  stored->ClusterUser = link.ClusterUser;
  return {std::move(verrs), Update(tx, *stored)};
}

base::Result<UserClusterLink> FindUserClusterLink(Tx& tx, std::int64_t user_id, std::string_view cluster_id) {
  return First<UserClusterLink>(tx, "user_id = ? and cluster_id = ?", {user_id, std::string(cluster_id)});
}

base::Error DeleteUserClusterLinks(Tx& tx, std::string_view cluster_id) {
  return tx.Exec("delete from user_cluster_links where cluster_id = ?", {std::string(cluster_id)});
}

base::Result<bool> LinkedToCluster(Tx& tx, std::int64_t user_id, std::string_view cluster_id) {
  auto rows = tx.Query("select 1 from user_cluster_links where user_id = ? and cluster_id = ?",
                       {user_id, std::string(cluster_id)}, 1);
  if (!rows) return base::Fail(rows.error());
  return !rows->empty();
}

}  // namespace models
