#include <soci/mysql/soci-mysql.h>

#include "models/store_internal.h"

namespace models::internal {

const soci::backend_factory& MySQLFactory() { return *soci::factory_mysql(); }

int MySQLSocket(soci::session& sql) {
  // Only called on sessions of this backend (the type has no exported RTTI).
  auto* be = static_cast<soci::mysql_session_backend*>(sql.get_backend());
  return be != nullptr && be->conn_ != nullptr ? static_cast<int>(mysql_get_socket(be->conn_)) : -1;
}

ErrorClass ClassifyMySQL(const soci::soci_error& e) {
  if (auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    switch (m->err_num_) {
      case 1062:  // ER_DUP_ENTRY
      case 1586:  // ER_DUP_ENTRY_WITH_KEY_NAME
        return ErrorClass::kUnique;
      case 1048:  // ER_BAD_NULL_ERROR
      case 1216:
      case 1217:
      case 1451:
      case 1452:  // foreign keys
      case 1364:  // ER_NO_DEFAULT_FOR_FIELD
        return ErrorClass::kConstraint;
      case 1213:  // ER_LOCK_DEADLOCK: the whole transaction was rolled back
      case 1020:  // ER_CHECKREAD: a row changed since the transaction's snapshot
        return ErrorClass::kConflict;
      default:
        // The client library's own errors (2000 on: server gone, lost, ...)
        // mean the server's answer did not come.
        if (m->err_num_ >= 2000 && m->err_num_ < 3000) return ErrorClass::kConnection;
        break;
    }
  }
  if (e.get_error_category() == soci::soci_error::connection_error) return ErrorClass::kConnection;
  return ErrorClass::kOther;
}

}  // namespace models::internal
