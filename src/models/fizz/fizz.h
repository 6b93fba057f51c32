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
//   text_comparison("users", "exact")
//   fill_unix_time("users", "invite_issued_unix", "updated_at", {"unless_empty": "invite_nonce"})
//   delete_duplicates("products", ["cluster_id", "node_id", "name"])
//
// create_table adds the columns id (integer primary key, assigned by the
// store), created_at and updated_at (timestamps) before the declared ones.
// Column kinds: "string", "integer", "text", "boolean", "timestamp". A column
// is NOT NULL unless its options hold "null": true; "default" gives its
// default, "size" the length of a string (255 when not given). An index is
// named by its "name" option, else "<table>_<columns joined by _>_idx".
// Comments run from "//" or "#" to the end of the line.
//
// Text compares exactly (byte for byte: letter case, accents and trailing
// blanks count) in every table the scripts make: SQLite and PostgreSQL
// compare so already, and on MySQL/MariaDB create_table gives the table the
// exact collation (`Target::exact_collation`) instead of the server's
// default, which ignores them. text_comparison(table, "exact") brings a
// table made before that to the exact collation, its rows unchanged (a
// binary comparison finds no two values alike that the default one told
// apart, so no unique index is broken); text_comparison(table, "default")
// brings it back to the server's default collation, which fails when a
// unique index then holds two values alike. Neither does anything on SQLite
// and PostgreSQL.
//
// fill_unix_time(table, column, from) changes rows, not the schema: an
// integer column that holds 0 gets the seconds since 1970 of the same row's
// timestamp column `from`, read as UTC (as the console writes times) on
// every store; other values stay. Option "unless_empty" names a text column
// that must not be empty for the row to be filled. A time SQLite cannot read
// leaves 0.
//
// delete_duplicates(table, columns) changes rows too: of each group of rows
// alike in the given column or list of columns, every row but the one with
// the lowest id is deleted, so that a unique index on those columns can be
// added next. Rows are alike as the store compares the columns (on
// MySQL/MariaDB by the table's collation, as its unique indexes do); NULL
// counts alike NULL here, unlike in a unique index, so name NOT NULL
// columns. One statement, the same on every store.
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

// The collation of MySQL's utf8mb4 that compares byte for byte on every
// MySQL and MariaDB; it pads, though: "a" and "a " are alike to it. The
// migration runner names one that does not pad where the server has one.
inline constexpr std::string_view kBinaryCollation = "utf8mb4_bin";

// The store a script is translated for.
struct Target {
  Dialect dialect;
  // MySQL: the utf8mb4 collation that compares text exactly.
  std::string exact_collation = std::string(kBinaryCollation);
};

// Translates a whole script into the target's statements, in order.
base::Result<std::vector<std::string>> Translate(std::string_view script, const Target& target);
inline base::Result<std::vector<std::string>> Translate(std::string_view script, Dialect dialect) {
  return Translate(script, Target{dialect});
}

}  // namespace models::fizz
