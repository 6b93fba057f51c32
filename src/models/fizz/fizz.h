// The schema-change language of the migration scripts, and its translation
// into each dialect's DDL.
//
// A script is a sequence of statements:
//
//   create_table("users") {
//     t.Column("email", "string", {"size": 128})
//     t.Column("admin", "boolean", {"default": false})
//   }
//   add_column("users", "password", "string", {"default": ""})
//   drop_column("products", "token")
//   rename_column("products", "product_id", "node_id")
//   add_index("users", "email", {"unique": true})
//   add_index("ucl", ["user_id", "cluster_id"], {"name": "ucl_idx", "unique": true})
//   drop_index("products", "products_token_idx")
//   drop_table("users")
//
// create_table adds the columns id (integer primary key, assigned by the
// store), created_at and updated_at (timestamps) before the declared ones.
// Column kinds: "string", "integer", "text", "boolean", "timestamp". A column
// is NOT NULL unless its options hold "null": true; "default" gives its
// default, "size" the length of a string (255 when not given). An index is
// named by its "name" option, else "<table>_<columns joined by _>_idx".
// Comments run from "//" or "#" to the end of the line.
//
// Names must be plain identifiers; anything else is refused, so a script can
// never carry other SQL.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace models::fizz {

enum class Dialect { kSQLite, kPostgres, kMySQL };

// Translates a whole script into the dialect's statements, in order.
base::Result<std::vector<std::string>> Translate(std::string_view script, Dialect dialect);

}  // namespace models::fizz
