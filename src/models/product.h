// Registered cluster nodes (table products), seen as `Product` when a node
// registers and as `Cluster` when clusters are listed; both map to the same
// rows. The triple (cluster_id, node_id, name) identifies a node's row.
//
// Thread safety: a plain record; operations use the given transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/mapper.h"
#include "models/tx.h"
#include "validate/errors.h"

namespace models {

struct Product {
  std::int64_t ID = 0;
  std::string ClusterID;  // the cluster's unsigned 64-bit ID in decimal (see IDColumn)
  std::string NodeID;
  std::string Host;
  std::optional<std::string> AdminURL;
  std::string Name;         // the product kind the node announced
  std::string DisplayName;  // the name given in the console
  std::string Version;
  Time CreatedAt{};
  Time UpdatedAt{};

  static std::string_view TableName() { return "products"; }
  static const std::vector<Field<Product>>& Fields();

  validate::Errors validateCommon(Tx& tx) const;
  validate::Errors ValidateNew(Tx& tx) const;
  validate::Errors ValidateUpdate(Tx& tx) const;
  // Inserts the record as a new row. The store keeps one row per node (a
  // unique index on cluster_id, node_id and name): a row of the same node,
  // found by the check or stored by another transaction between the check
  // and the insert, is refused with the same message under "node_id" (see
  // NodeTaken), and the transaction stays usable (on PostgreSQL the insert
  // runs under a savepoint).
  validate::Outcome Create(Tx& tx);
  // Updates the row whose id is ID and reloads the record from it.
  validate::Outcome Update(Tx& tx);
  // Node registration: updates the row of the same (cluster, node, name),
  // keeping its id and display name, else inserts a new row. An ID the
  // caller set (from a request body) is ignored, so a registration can never
  // overwrite another node's row.
  validate::Outcome CreateOrUpdate(Tx& tx);
  // The row stored for the node the record names (cluster, node, name), as
  // the transaction sees it. kErrNoRows when there is none.
  base::Result<Product> StoredRow(Tx& tx) const;
  // StoredRow for a record that Create refused as NodeTaken: the row as
  // committed at this moment, which on MySQL/MariaDB takes a locking read
  // (a plain one would see the transaction's first view of the store, from
  // before the row). kErrNoRows when there is none (deleted meanwhile).
  base::Result<Product> TakenRow(Tx& tx) const;

  // Whether the messages hold Create's refusal of a second row of a node.
  static bool NodeTaken(const validate::Errors& errs);
};

struct Cluster : Product {
  // ClusterID read as the cluster's unsigned 64-bit ID (ParseReportedID of
  // its IDFromStore text); 0 and the parse error when it does not read.
  base::Result<std::uint64_t> Uint64() const;
};

// A cluster or node ID as the cluster's nodes report it: decimal digits
// without sign or leading zero ("0" alone is zero), at most 2^64 - 1; any
// other spelling fails. The one reader of a cluster ID's text, wherever a
// request names a cluster.
base::Result<std::uint64_t> ParseReportedID(std::string_view text);

// The text the store keeps a 64-bit cluster ID as: its bits read as a signed
// number, in decimal, so an ID of 2^63 and more is stored negative. Stored
// files keep that spelling; records and everything above them carry the
// unsigned decimal text, converted where rows are read and written
// (IDColumn, IDFromStore, IDToStore, Where::ID).
std::string StoredID(std::uint64_t id);

// A stored cluster ID's text as records carry it: a negative decimal number
// (StoredID's spelling of 2^63 and more) as the unsigned decimal of its 64
// bits; any other text unchanged.
std::string IDFromStore(std::string_view stored);

// The stored text of a record's cluster ID: an ID's one spelling
// (ParseReportedID) as StoredID writes it; any other text unchanged, so that
// IDFromStore reads back what was written.
std::string IDToStore(std::string_view id);

// The mapper column of a record's cluster ID: stored with IDToStore, read
// with IDFromStore.
template <class R>
Field<R> IDColumn(std::string column, std::string R::*m) {
  return {column, [m](const R& r) { return Value(IDToStore(r.*m)); },
          [m](R& r, const Cell& c) {
            r.*m = IDFromStore(c.value_or(""));
            return base::Error();
          }};
}

using Products = std::vector<Product>;
using Clusters = std::vector<Cluster>;

}  // namespace models
