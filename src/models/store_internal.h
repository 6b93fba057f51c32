// Private to the store layer: the SOCI-facing parts shared by its .cpp files.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <soci/soci.h>

#include "base/error.h"
#include "models/dialect.h"

namespace models::internal {

// Per-dialect driver entry points, each in its own file so that only that
// file sees the client library's headers.
const soci::backend_factory& SQLiteFactory();
const soci::backend_factory& PostgresFactory();
const soci::backend_factory& MySQLFactory();

// The socket of a server session (-1 when it has none): where the
// statement watchdog cuts a session that stopped answering.
int PostgresSocket(soci::session& sql);
int MySQLSocket(soci::session& sql);

enum class ErrorClass { kOther, kUnique, kConstraint, kConnection, kConflict };
ErrorClass ClassifySQLite(const soci::soci_error& e);
ErrorClass ClassifyPostgres(const soci::soci_error& e);
ErrorClass ClassifyMySQL(const soci::soci_error& e);
// The class of `e` by the rules of dialect `d`. kConnection: the server's
// answer did not come (the connection failed), so what the call asked may
// or may not have been carried out. kConflict: the server ended the
// transaction to break a deadlock, or because it could not be kept
// serialisable beside another (kErrConflict).
ErrorClass Classify(Dialect d, const soci::soci_error& e);

// Turns a store exception into an error value; constraint violations unwrap
// to kErrUniqueViolation / kErrConstraintViolation.
base::Error StoreError(Dialect d, const std::exception& e);
// The error of a call to a store server that ran past its time limit (its
// session was cut).
base::Error StoreTimeout(Dialect d);

// Statements kept prepared per store session.
inline constexpr std::size_t kPreparedPerSession = 128;

// Resets a sqlite3 statement that ran, so that no read stays open on the
// file.
void ResetSQLiteStatement(soci::statement& st);

}  // namespace models::internal
