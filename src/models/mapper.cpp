/*
 * Builds the SQL text for the record types' statements and runs the existence and count queries.
 * Table and column names pass through QuoteIdent, and the first one it refuses ends the build with
 * its error; values appear only as placeholders, to be bound in the order of the columns.
 * Conditions arrive as ready SQL text, so Exists and the counts check them with CheckArity before
 * anything is sent.
 */
#include "models/mapper.h"

#include <algorithm>

#include "models/quote_ident.h"

namespace models {
namespace mapper_internal {

base::Result<std::string> Table(Dialect d, std::string_view table) { return QuoteIdent(d, table); }

// Also supplies the column list of an INSERT and the conflict target of an upsert, so its order
// must stay that of `columns`.
base::Result<std::string> SelectList(Dialect d, const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    auto q = QuoteIdent(d, c);
    if (!q) return base::Fail(q.error());
    if (!out.empty()) out += ", ";
    out += *q;
  }
  return out;
}

base::Result<std::string> InsertSQL(Dialect d, std::string_view table, const std::vector<std::string>& columns) {
  auto t = QuoteIdent(d, table);
  if (!t) return base::Fail(t.error());
  auto list = SelectList(d, columns);
  if (!list) return base::Fail(list.error());
  std::string marks;
  // Three columns give "?, ?, ?", one mark for each name in the list.
  for (std::size_t i = 0; i < columns.size(); ++i) marks += i ? ", ?" : "?";
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", *t, *list, marks);
}

// The caller binds the columns' values in order and the ID last. For SQLite, columns a and b give
// SET "a" = ?, "b" = ? WHERE id = ?.
base::Result<std::string> UpdateSQL(Dialect d, std::string_view table, const std::vector<std::string>& columns) {
  auto t = QuoteIdent(d, table);
  if (!t) return base::Fail(t.error());
  std::string sets;
  for (const auto& c : columns) {
    auto q = QuoteIdent(d, c);
    if (!q) return base::Fail(q.error());
    if (!sets.empty()) sets += ", ";
    sets += *q + " = ?";
  }
  return fmt::format("UPDATE {} SET {} WHERE id = ?", *t, sets);
}

// Takes the same values as the INSERT and no more: on a conflict the update reads them from the
// row that was to be inserted. `key` has to name the columns of a unique index, or ON CONFLICT is
// refused by the database.
base::Result<std::string> UpsertSQL(Dialect d, std::string_view table, const std::vector<std::string>& columns,
                                    const std::vector<std::string>& key) {
  if (key.empty()) return base::Fail("sql: an upsert needs the columns of a unique index");
  auto insert = InsertSQL(d, table, columns);
  if (!insert) return insert;
  std::string sets;
  for (const auto& c : columns) {
    // An existing row keeps its first created_at, and the key columns need no update because their
    // match is what caused the conflict.
    if (c == "created_at" || std::find(key.begin(), key.end(), c) != key.end()) continue;
    auto q = QuoteIdent(d, c);
    if (!q) return base::Fail(q.error());
    if (!sets.empty()) sets += ", ";
    sets += d == Dialect::kMySQL ? fmt::format("{0} = VALUES({0})", *q) : fmt::format("{0} = excluded.{0}", *q);
  }
  // MySQL's form names no index: a clash on any unique index leads to the update, and `key` serves
  // only to leave columns out above.
  if (d == Dialect::kMySQL) return fmt::format("{} ON DUPLICATE KEY UPDATE {}", *insert, sets);
  auto target = SelectList(d, key);
  if (!target) return base::Fail(target.error());
  return fmt::format("{} ON CONFLICT ({}) DO UPDATE SET {}", *insert, *target, sets);
}

// An ORDER BY text cannot be bound as a value, so its characters are limited instead. "name desc,
// id" passes; a quote, parenthesis, dot or semicolon does not.
base::Error CheckOrder(std::string_view order) {
  for (char c : order)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' ||
          c == ','))
      return base::Error::New(fmt::format("sql: invalid order {:?}", std::string(order)));
  return {};
}

// Counts the question marks outside quotes, so a = ? AND b = '?' needs one value. Only the
// character that opened a quoted part closes it; a doubled quote closes and at once reopens it,
// which leaves the count right.
base::Error CheckArity(std::string_view where, std::size_t args) {
  std::size_t marks = 0;
  char quote = 0;
  for (char c : where) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      ++marks;
    } else if (c == ';') {
      // Only reached outside quotes: a semicolon within a quoted literal is accepted.
      return base::Error::New("sql: a condition may not hold \";\"");
    }
  }
  if (marks != args)
    return base::Error::New(fmt::format("sql: condition has {} placeholders but {} values were given", marks, args));
  return {};
}

}  // namespace mapper_internal

base::Result<bool> Exists(Tx& tx, std::string_view table, std::string_view where, const std::vector<Value>& args) {
  if (base::Error err = mapper_internal::CheckArity(where, args.size())) return base::Fail(err);
  auto t = QuoteIdent(tx.dialect(), table);
  if (!t) return base::Fail(t.error());
  std::string sql = fmt::format("SELECT 1 FROM {}", *t);
  // With an empty condition the question becomes whether the table has any row at all.
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  sql += " LIMIT 1";
  auto rows = tx.Query(sql, args, 1);
  if (!rows) return base::Fail(rows.error());
  return !rows->empty();
}

namespace {

// `locking`: a mysql read of what is committed now rather than of the
// transaction's first view (the other dialects' statements see that anyway).
base::Result<std::int64_t> CountRows(Tx& tx, std::string_view table, std::string_view where,
                                     const std::vector<Value>& args, bool locking) {
  if (base::Error err = mapper_internal::CheckArity(where, args.size())) return base::Fail(err);
  auto t = QuoteIdent(tx.dialect(), table);
  if (!t) return base::Fail(t.error());
  std::string sql = fmt::format("SELECT COUNT(*) FROM {}", *t);
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  // MySQL takes the locking clause at the end of the statement, after the WHERE part.
  if (locking && tx.dialect() == Dialect::kMySQL) sql += " LOCK IN SHARE MODE";
  auto rows = tx.Query(sql, args, 1);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return 0;
  return CellInt(rows->front()[0]);
}

}  // namespace

base::Result<std::int64_t> Count(Tx& tx, std::string_view table, std::string_view where,
                                 const std::vector<Value>& args) {
  return CountRows(tx, table, where, args, false);
}

base::Result<std::int64_t> CountLocked(Tx& tx, std::string_view lock, std::string_view table, std::string_view where,
                                       const std::vector<Value>& args) {
  // The lock comes before the count. Counted first, the number could be outdated by a transaction
  // that held the lock in the meantime; the locking read then lets MySQL see what that one
  // committed.
  if (base::Error err = tx.Lock(lock)) return base::Fail(err);
  return CountRows(tx, table, where, args, true);
}

}  // namespace models
