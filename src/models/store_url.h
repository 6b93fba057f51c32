// Store URLs: the `url` of the configuration's [database] table and of a
// store connection file's section, read into connection details.
//
// Thread safety: a plain function; any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "models/connection.h"

namespace models {

// Parses a store URL: "sqlite3:///abs/path.db" (the path names the file),
// "postgres://user:pass@host:port/dbname?sslmode=disable",
// "mysql://user:pass@host:port/dbname". The port defaults to 5432 for
// postgres and 3306 for mysql. User, password and database name are
// percent-decoded; query parameters become options. Errors show the URL with
// its password replaced by "xxxxx".
base::Result<ConnectionDetails> ParseStoreURL(std::string_view url);

}  // namespace models
