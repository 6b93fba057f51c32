// Connect strings: a store connection's details written in the "key=value"
// form each SOCI driver reads (libpq's for postgres, SOCI's own for sqlite3
// and mysql), with every value quoted so that blanks and quotes in a
// password reach the server intact, and the time limits that apply unless
// the store URL names its own.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "models/connection.h"
#include "models/dialect.h"

namespace models::internal {

// The connect string of `c` for dialect `d` (the port already filled in).
// sqlite3: the database file, which may not hold '"'; postgres: only libpq's
// own keywords among the options are passed on.
base::Result<std::string> ConnectString(Dialect d, const ConnectionDetails& c);

// The file of a sqlite3 connect string ('db="<path>" ...' as ConnectString
// writes it, or a bare path); empty for an in-memory database.
std::string SQLitePath(std::string_view connect);

}  // namespace models::internal
