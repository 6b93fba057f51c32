#include <soci/postgresql/soci-postgresql.h>

#include "models/store_internal.h"

namespace models::internal {

const soci::backend_factory& PostgresFactory() { return *soci::factory_postgresql(); }

int PostgresSocket(soci::session& sql) {
  // Only called on sessions of this backend (the type has no exported RTTI).
  auto* be = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
  return be != nullptr && be->conn_ != nullptr ? PQsocket(be->conn_) : -1;
}

ErrorClass ClassifyPostgres(const soci::soci_error& e) {
  if (auto* p = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    std::string state = p->sqlstate();
    if (state == "23505") return ErrorClass::kUnique;
    if (state.rfind("23", 0) == 0) return ErrorClass::kConstraint;
    // deadlock_detected, serialization_failure
    if (state == "40P01" || state == "40001") return ErrorClass::kConflict;
    // No state: the failure is the client library's own (the connection
    // broke), not an answer of the server.
    if (state.empty() || state.rfind("08", 0) == 0) return ErrorClass::kConnection;
  }
  if (e.get_error_category() == soci::soci_error::connection_error) return ErrorClass::kConnection;
  return ErrorClass::kOther;
}

}  // namespace models::internal
