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
  std::string ClusterID;  // the cluster's 64-bit id as signed decimal text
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
  validate::Outcome Create(Tx& tx);
  // Updates the row whose id is ID and reloads the record from it.
  validate::Outcome Update(Tx& tx);
  // Node registration: updates the row of the same (cluster, node, name),
  // keeping its id and display name, else inserts a new row. An ID the
  // caller set (from a request body) is ignored, so a registration can never
  // overwrite another node's row.
  validate::Outcome CreateOrUpdate(Tx& tx);
};

struct Cluster : Product {
  // ClusterID read as a signed 64-bit decimal number, its bits returned
  // unchanged; 0 and the parse error when it does not read.
  base::Result<std::uint64_t> Uint64() const;
};

// A cluster or node ID as the cluster's nodes report it: decimal digits
// without sign or leading zero ("0" alone is zero), at most 2^64 - 1; any
// other spelling fails.
base::Result<std::uint64_t> ParseReportedID(std::string_view text);

// The text the store keeps a 64-bit cluster or node ID as: its bits read as
// a signed number, in decimal, which Cluster::Uint64 reads back. Each ID has
// this one spelling in the store.
std::string StoredID(std::uint64_t id);

using Products = std::vector<Product>;
using Clusters = std::vector<Cluster>;

}  // namespace models
