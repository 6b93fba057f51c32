// The store dialects: which database server (or file) the console's records
// live in, and their names as store URLs and configuration give them.
//
// Thread safety: plain values and pure functions, callable from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace models {

enum class Dialect { kSQLite, kPostgres, kMySQL };

// "sqlite3", "postgres", "mysql".
std::string_view DialectName(Dialect d);

// Maps a dialect name to the dialect.
base::Result<Dialect> ParseDialect(std::string_view name);

}  // namespace models
