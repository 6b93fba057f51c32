// Conditions of store queries whose text columns match only the very same
// text on every store, with the values bound to them.
//
// MySQL's (and MariaDB's) default collation takes letter case, trailing
// blanks and accents for no difference, so "reader " would find the rows of
// "reader" and "READER". There each text column is compared a second time as
// binary text, after the plain comparison, which keeps the column's index in
// use. SQLite and PostgreSQL compare text byte for byte already.
//
// Lookups that pick rows by a text value (a name, a cluster ID, a token)
// build their conditions here, and so do the uniqueness checks that back a
// unique index (models::UniquenessValidator): the migrations give MySQL's
// tables a binary collation, so the indexes compare exactly as well.
//
// Thread safety: plain values and functions; a Where belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/dialect.h"
#include "models/mapper.h"
#include "models/tx.h"
#include "models/value.h"

namespace models {

// The condition "<column> = ?" on a text column that holds only for the very
// same bytes on every store; the values it binds are appended to `args`.
std::string ExactlyEquals(Dialect d, std::string_view column, std::string_view value, std::vector<Value>& args);

// The condition that the text columns (or column expressions) `a` and `b`
// hold the very same bytes.
std::string SameText(Dialect d, std::string_view a, std::string_view b);

// A condition joined with "and", and its values in placeholder order.
class Where {
 public:
  explicit Where(Dialect d) : d_(d) {}

  // Adds "<column> = ?" for a text column, compared exactly.
  Where& Text(std::string_view column, std::string_view value);
  // Adds the condition that the cluster ID column holds the cluster whose ID
  // is `id`: an ID in its one spelling (ParseReportedID) is compared as the
  // store keeps it (IDToStore); the store's negative spelling of an ID of
  // 2^63 and more names no row; any other text is compared exactly, so rows
  // stored under it by earlier versions are still found.
  Where& ID(std::string_view column, std::string_view id);
  // Adds the condition, in parentheses, with its values: for columns that
  // hold no text (IDs, times), or text compared with SameText.
  Where& And(std::string_view condition, std::vector<Value> values = {});

  Dialect dialect() const { return d_; }
  const std::string& sql() const { return sql_; }
  const std::vector<Value>& args() const { return args_; }

 private:
  void join();

  Dialect d_;
  std::string sql_;
  std::vector<Value> args_;
};

// The condition on one text column of the transaction's store.
Where TextIs(Tx& tx, std::string_view column, std::string_view value);

// The condition on one cluster ID column of the transaction's store
// (Where::ID).
Where IDIs(Tx& tx, std::string_view column, std::string_view id);

// Runs "<statement> WHERE <condition>", the statement's own `values` bound
// before the condition's. An empty condition is refused: the statement
// would act on every row.
base::Error ExecWhere(Tx& tx, std::string_view statement, std::vector<Value> values, const Where& where);

// The record mapper's reads with such a condition.
template <class R>
base::Result<R> First(Tx& tx, const Where& where) {
  return First<R>(tx, where.sql(), where.args());
}
template <class R>
base::Result<std::vector<R>> All(Tx& tx, const Where& where, std::string_view order = "id") {
  return All<R>(tx, where.sql(), where.args(), order);
}
inline base::Result<bool> Exists(Tx& tx, std::string_view table, const Where& where) {
  return Exists(tx, table, where.sql(), where.args());
}
template <class R>
base::Result<bool> Exists(Tx& tx, const Where& where) {
  return Exists(tx, R::TableName(), where);
}
inline base::Result<std::int64_t> Count(Tx& tx, std::string_view table, const Where& where) {
  return Count(tx, table, where.sql(), where.args());
}

}  // namespace models
