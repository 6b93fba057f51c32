#include "models/administrators.h"

#include <algorithm>
#include <string>

#include "models/value.h"

namespace models {

base::Result<bool> AdministratorRemains(Tx& tx, const std::vector<std::int64_t>& leaving) {
  if (base::Error err = tx.Lock("administrators")) return base::Fail(err);
  std::string sql = "SELECT id FROM users WHERE admin = ?";
  // mysql: a locking read, of what is committed now rather than of the
  // transaction's first view.
  if (tx.dialect() == Dialect::kMySQL) sql += " LOCK IN SHARE MODE";
  auto rows = tx.Query(sql, {true}, 1);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    auto id = CellInt(row[0]);
    if (!id) return base::Fail(id.error());
    if (std::find(leaving.begin(), leaving.end(), *id) == leaving.end()) return true;
  }
  return false;
}

}  // namespace models
