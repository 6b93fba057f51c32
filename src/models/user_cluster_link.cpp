/*
 * Stores, finds and deletes the rows that tie a console user to a cluster user on one cluster. A
 * write passes over the list twice: first each link's fields and the rows it names are checked,
 * then the links are upserted in sorted order and each row is read back into the caller's record.
 * All of it runs in the transaction passed in, and nothing here commits or rolls back, so the
 * caller decides what becomes of a write that stopped halfway.
 */
#include "models/user_cluster_link.h"

#include <algorithm>

#include "models/product.h"
#include "models/user.h"
#include "models/where.h"
#include "validate/validators/validators.h"

namespace models {

using validate::validators::IntIsPresent;
using validate::validators::StringIsPresent;
using validate::validators::StringLengthAtMost;

// Leaves out the ID and the two times, so code that counts a row's columns must add them. The
// static list is built once, on the first call.
const std::vector<Field<UserClusterLink>>& UserClusterLink::Fields() {
  static const std::vector<Field<UserClusterLink>> f = {
      Col("user_id", &UserClusterLink::UserID),
      IDColumn("cluster_id", &UserClusterLink::ClusterID),
      Col("cluster_user", &UserClusterLink::ClusterUser),
  };
  return f;
}

// All five checks run, so an empty link gets its three "blank" messages at once; an empty string
// passes the length checks.
validate::Errors UserClusterLink::Validate() const {
  return validate::Validate(StringIsPresent("Cluster User", ClusterUser), StringIsPresent("ClusterID", ClusterID),
                             IntIsPresent("UserID", UserID),
                            StringLengthAtMost("Cluster User", ClusterUser, kStringColumnSize),
                            StringLengthAtMost("ClusterID", ClusterID, kStringColumnSize));
}

// An error in the outcome means that a look-up failed, not that the link is bad. Both references
// are checked before returning, so a link wrong in both gets both messages.
validate::Outcome UserClusterLink::ValidateReferences(Tx& tx) const {
  validate::Errors verrs;
  auto user = Exists<User>(tx, "id = ?", {UserID});
  if (!user) return {std::move(verrs), user.error()};
  if (!*user) verrs.Add("user_id", "UserID names no console user.");
  // An ID that ParseReportedID refuses is not looked up at all, yet gets the same message as an
  // unregistered one.
  bool registered = ParseReportedID(ClusterID).has_value();
  if (registered) {
    auto found = Exists<Product>(tx, IDIs(tx, "cluster_id", ClusterID));
    if (!found) return {std::move(verrs), found.error()};
    registered = *found;
  }
  if (!registered) verrs.Add("cluster_id", "ClusterID names no registered cluster by its ID as the console lists it.");
  return {std::move(verrs), {}};
}

namespace {

// Writes the valid link and reads its row back into it.
base::Error WriteUserClusterLink(Tx& tx, UserClusterLink& link) {
  if (base::Error err = Upsert(tx, link, {"user_id", "cluster_id"})) return err;
  // The row is found by its pair, which is known whether the upsert inserted or updated it.
  const Where row = Where(tx.dialect()).And("user_id = ?", {link.UserID}).ID("cluster_id", link.ClusterID);
  auto sql = mapper_internal::SelectFrom<UserClusterLink>(tx, row.sql(), row.args().size(), "id", true);
  if (!sql) return sql.error();
  // On MySQL a locking read, which sees the row as it is now rather than as
  // the transaction first saw the table: an upsert that found the row as it
  // would have written it leaves it alone, so the row need not be this
  // transaction's own. The upsert holds the row's lock already.
  if (tx.dialect() == Dialect::kMySQL) *sql += " FOR UPDATE";
  // The three beyond Fields() make room for the ID and the two times.
  auto rows = tx.Query(*sql, row.args(), UserClusterLink::Fields().size() + 3);
  if (!rows) return rows.error();
  if (rows->empty()) return kErrNoRows;
  return mapper_internal::Fill(link, rows->front());
}

}  // namespace

validate::Outcome CreateOrUpdateUserClusterLinks(Tx& tx, UserClusterLinks& links) {
  // The whole list is checked before the first write, so an invalid last link keeps the first from
  // being stored. An empty list succeeds.
  for (const UserClusterLink& link : links) {
    validate::Errors verrs = link.Validate();
    if (verrs.HasAny()) return {std::move(verrs), {}};
    if (auto [rerrs, err] = link.ValidateReferences(tx); err || rerrs.HasAny()) return {std::move(rerrs), err};
  }
  std::vector<UserClusterLink*> order;
  // Sorting pointers leaves the caller's list in its own order.
  for (UserClusterLink& link : links) order.push_back(&link);
  // Links of users 7 and 3 are written 3 first. The sort is stable, so of two entries for the same
  // pair the later one is written last and its cluster user stays.
  std::stable_sort(order.begin(), order.end(), [](const UserClusterLink* a, const UserClusterLink* b) {
    if (a->UserID != b->UserID) return a->UserID < b->UserID;
    return IDToStore(a->ClusterID) < IDToStore(b->ClusterID);
  });
  for (UserClusterLink* link : order) {
    if (base::Error err = WriteUserClusterLink(tx, *link)) return {{}, err};
  }
  return {};
}

validate::Outcome CreateOrUpdateUserClusterLink(Tx& tx, UserClusterLink& link) {
  UserClusterLinks one = {link};
  validate::Outcome out = CreateOrUpdateUserClusterLinks(tx, one);
  // Moved back whatever the outcome, so the caller's link also survives a refusal.
  link = std::move(one.front());
  return out;
}

base::Result<UserClusterLink> FindUserClusterLink(Tx& tx, std::int64_t user_id, std::string_view cluster_id) {
  return First<UserClusterLink>(tx, Where(tx.dialect()).And("user_id = ?", {user_id}).ID("cluster_id", cluster_id));
}

base::Error DeleteClusterUserLinks(Tx& tx, std::string_view cluster_id, std::string_view cluster_user,
                                   std::int64_t keep) {
  Where of(tx.dialect());
  of.ID("cluster_id", cluster_id).Text("cluster_user", cluster_user).And("user_id != ?", {keep});
  auto links = All<UserClusterLink>(tx, of.sql(), of.args(), "user_id");
  if (!links) return links.error();
  for (const UserClusterLink& l : *links) {
    Where one(tx.dialect());
    // The cluster user is asked for again, so that a link given another one since the read is
    // kept.
    one.And("user_id = ?", {l.UserID}).ID("cluster_id", l.ClusterID).Text("cluster_user", cluster_user);
    if (base::Error err = ExecWhere(tx, "delete from user_cluster_links", {}, one)) return err;
  }
  return {};
}

base::Error DeleteUserClusterLinks(Tx& tx, std::string_view cluster_id) {
  return ExecWhere(tx, "delete from user_cluster_links", {}, IDIs(tx, "cluster_id", cluster_id));
}

base::Result<bool> LinkedToCluster(Tx& tx, std::int64_t user_id, std::string_view cluster_id) {
  return Exists<UserClusterLink>(tx, Where(tx.dialect()).And("user_id = ?", {user_id}).ID("cluster_id", cluster_id));
}

base::Result<bool> ClusterHasLinks(Tx& tx, std::string_view cluster_id) {
  return Exists<UserClusterLink>(tx, Where(tx.dialect()).ID("cluster_id", cluster_id));
}

base::Result<Product> FirstLinkedProduct(Tx& tx, std::int64_t user_id) {
  // With "exists" rather than a join, a products row comes up once however many links match.
  const std::string linked = "exists (select 1 from user_cluster_links l where l.user_id = ? and " +
                             SameText(tx.dialect(), "l.cluster_id", "products.cluster_id") + ")";
  return First<Product>(tx, Where(tx.dialect()).And(linked, {user_id}));
}

}  // namespace models
