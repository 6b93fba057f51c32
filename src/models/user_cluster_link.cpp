#include "models/user_cluster_link.h"

#include "models/conflict.h"
#include "models/product.h"
#include "models/user.h"
#include "models/where.h"
#include "validate/validators/validators.h"

namespace models {

using validate::validators::IntIsPresent;
using validate::validators::StringIsPresent;
using validate::validators::StringLengthAtMost;

const std::vector<Field<UserClusterLink>>& UserClusterLink::Fields() {
  static const std::vector<Field<UserClusterLink>> f = {
      Col("user_id", &UserClusterLink::UserID),
      IDColumn("cluster_id", &UserClusterLink::ClusterID),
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

validate::Outcome UserClusterLink::ValidateReferences(Tx& tx) const {
  validate::Errors verrs;
  auto user = Exists<User>(tx, "id = ?", {UserID});
  if (!user) return {std::move(verrs), user.error()};
  if (!*user) verrs.Add("user_id", "UserID names no console user.");
  bool registered = ParseReportedID(ClusterID).has_value();
  if (registered) {
    auto found = Exists<Product>(tx, IDIs(tx, "cluster_id", ClusterID));
    if (!found) return {std::move(verrs), found.error()};
    registered = *found;
  }
  if (!registered) verrs.Add("cluster_id", "ClusterID names no registered cluster by its ID as the console lists it.");
  return {std::move(verrs), {}};
}

validate::Outcome CreateOrUpdateUserClusterLink(Tx& tx, UserClusterLink& link) {
  validate::Errors verrs = link.Validate();
  if (verrs.HasAny()) return {std::move(verrs), {}};
  if (auto [rerrs, err] = link.ValidateReferences(tx); err || rerrs.HasAny()) return {std::move(rerrs), err};
  auto stored = FindUserClusterLink(tx, link.UserID, link.ClusterID);
  if (!stored) {
    if (stored.error() != kErrNoRows) return {std::move(verrs), stored.error()};
    base::Error err = Create(tx, link);
    // Another transaction linked the user to the cluster since the look-up:
    // a race lost, not a second link. Run again from the start, the work
    // finds that link and changes it.
    if (err.Is(kErrUniqueViolation)) err = base::Error::WithCause(err.Text(), kErrConflict);
    return {std::move(verrs), err};
  }
  stored->ClusterUser = link.ClusterUser;
  return {std::move(verrs), Update(tx, *stored)};
}

base::Result<UserClusterLink> FindUserClusterLink(Tx& tx, std::int64_t user_id, std::string_view cluster_id) {
  return First<UserClusterLink>(tx, Where(tx.dialect()).And("user_id = ?", {user_id}).ID("cluster_id", cluster_id));
}

base::Error DeleteUserClusterLinks(Tx& tx, std::string_view cluster_id) {
  return ExecWhere(tx, "delete from user_cluster_links", {}, IDIs(tx, "cluster_id", cluster_id));
}

base::Result<bool> LinkedToCluster(Tx& tx, std::int64_t user_id, std::string_view cluster_id) {
  return Exists<UserClusterLink>(tx, Where(tx.dialect()).And("user_id = ?", {user_id}).ID("cluster_id", cluster_id));
}

base::Result<Product> FirstLinkedProduct(Tx& tx, std::int64_t user_id) {
  const std::string linked = "exists (select 1 from user_cluster_links l where l.user_id = ? and " +
                             SameText(tx.dialect(), "l.cluster_id", "products.cluster_id") + ")";
  return First<Product>(tx, Where(tx.dialect()).And(linked, {user_id}));
}

}  // namespace models
