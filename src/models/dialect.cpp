/*
 * Converts between dialect values and their names through two separate lists, which must agree for
 * a name to survive the round trip.
 */
#include "models/dialect.h"

#include <fmt/format.h>

namespace models {

std::string_view DialectName(Dialect d) {
  switch (d) {
    case Dialect::kSQLite:
      return "sqlite3";
    case Dialect::kPostgres:
      return "postgres";
    case Dialect::kMySQL:
      return "mysql";
  }
  return "";
}

base::Result<Dialect> ParseDialect(std::string_view name) {
  if (name == "sqlite3") return Dialect::kSQLite;
  if (name == "postgres") return Dialect::kPostgres;
  if (name == "mysql") return Dialect::kMySQL;
  // Matching is exact, so "SQLite3" ends here too.
  return base::Fail(fmt::format("unsupported dialect '{}'", name));
}

}  // namespace models
