/*
 * Supplies SQLite's backend factory and statement reset, and sorts SQLite errors into unique,
 * constraint or other.
 */
#include <soci/sqlite3/soci-sqlite3.h>

#include "models/store_internal.h"

namespace models::internal {

const soci::backend_factory& SQLiteFactory() { return *soci::factory_sqlite3(); }

void ResetSQLiteStatement(soci::statement& st) {
  auto* backend = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
  if (backend != nullptr && backend->stmt_ != nullptr) sqlite_api::sqlite3_reset(backend->stmt_);
}

ErrorClass ClassifySQLite(const soci::soci_error& e) {
  if (auto* s = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    // The low byte of an extended code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff
    // gives 19, SQLITE_CONSTRAINT.
    int code = s->result() & 0xff;
    if (code == SQLITE_CONSTRAINT) {
      // Extended codes are not always passed on; the message tells.
      std::string what = e.what();
      if (what.find("UNIQUE") != std::string::npos || s->result() == SQLITE_CONSTRAINT_UNIQUE ||
          s->result() == SQLITE_CONSTRAINT_PRIMARYKEY)
        return ErrorClass::kUnique;
      return ErrorClass::kConstraint;
    }
  }
  // Busy and locked errors end here too; none is classed as a conflict.
  return ErrorClass::kOther;
}

}  // namespace models::internal
