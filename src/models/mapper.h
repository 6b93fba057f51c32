// The record mapper: maps a record type to its table and reads and writes
// rows through a store transaction.
//
// A record type R provides
//   static std::string_view TableName();
//   static const std::vector<models::Field<R>>& Fields();   // stored columns
// besides the members `std::int64_t ID`, `Time CreatedAt`, `Time UpdatedAt`,
// which map to id, created_at and updated_at.
//
// Conditions are SQL text written in code with "?" placeholders; the values
// are always bound as parameters. Never build a condition from outside input.
//
// Thread safety: stateless; the transaction decides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "models/tx.h"
#include "models/value.h"

namespace models {

// Length of the schema's "string" columns where no size is given.
inline constexpr std::size_t kStringColumnSize = 255;

template <class R>
struct Field {
  std::string column;
  std::function<Value(const R&)> get;
  std::function<base::Error(R&, const Cell&)> set;
};

template <class R>
Field<R> Col(std::string column, std::string R::*m) {
  return {column, [m](const R& r) { return Value(r.*m); },
          [m](R& r, const Cell& c) {
            r.*m = c.value_or("");
            return base::Error();
          }};
}
template <class R>
Field<R> Col(std::string column, std::optional<std::string> R::*m) {
  return {column, [m](const R& r) { return Value(r.*m); },
          [m](R& r, const Cell& c) {
            r.*m = c;
            return base::Error();
          }};
}
template <class R, class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Field<R> Col(std::string column, I R::*m) {
  return {column, [m](const R& r) { return Value(r.*m); },
          [m](R& r, const Cell& c) {
            if (!c) {
              r.*m = 0;
              return base::Error();
            }
            auto v = CellInt(c);
            if (!v) return v.error();
            r.*m = static_cast<I>(*v);
            return base::Error();
          }};
}
template <class R>
Field<R> Col(std::string column, bool R::*m) {
  return {column, [m](const R& r) { return Value(r.*m); },
          [m](R& r, const Cell& c) {
            auto v = CellBool(c);
            if (!v) return v.error();
            r.*m = *v;
            return base::Error();
          }};
}

namespace mapper_internal {

base::Result<std::string> SelectList(Dialect d, const std::vector<std::string>& columns);
base::Result<std::string> Table(Dialect d, std::string_view table);
base::Result<std::string> InsertSQL(Dialect d, std::string_view table, const std::vector<std::string>& columns);
base::Result<std::string> UpdateSQL(Dialect d, std::string_view table, const std::vector<std::string>& columns);
base::Result<std::string> UpsertSQL(Dialect d, std::string_view table, const std::vector<std::string>& columns,
                                    const std::vector<std::string>& key);
base::Error CheckOrder(std::string_view order);
base::Error CheckArity(std::string_view where, std::size_t args);

template <class R>
std::vector<std::string> Columns() {
  std::vector<std::string> cols = {"id", "created_at", "updated_at"};
  for (const auto& f : R::Fields()) cols.push_back(f.column);
  return cols;
}

template <class R>
base::Error Fill(R& r, const Row& row) {
  const auto& fields = R::Fields();
  if (row.size() != fields.size() + 3) return base::Error::New("sql: column count mismatch");
  auto id = CellInt(row[0]);
  if (!id) return id.error();
  r.ID = *id;
  auto created = CellTime(row[1]);
  if (!created) return created.error();
  auto updated = CellTime(row[2]);
  if (!updated) return updated.error();
  r.CreatedAt = *created;
  r.UpdatedAt = *updated;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (base::Error err = fields[i].set(r, row[i + 3]))
      return base::Error::Wrap(err, fmt::format("column {}", fields[i].column));
  return {};
}

template <class R>
base::Result<std::string> SelectFrom(Tx& tx, std::string_view where, std::size_t nargs, std::string_view order,
                                     bool one) {
  if (base::Error err = CheckArity(where, nargs)) return base::Fail(err);
  if (base::Error err = CheckOrder(order)) return base::Fail(err);
  auto list = SelectList(tx.dialect(), Columns<R>());
  if (!list) return base::Fail(list.error());
  auto table = Table(tx.dialect(), R::TableName());
  if (!table) return base::Fail(table.error());
  std::string sql = fmt::format("SELECT {} FROM {}", *list, *table);
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  if (!order.empty()) sql += fmt::format(" ORDER BY {}", order);
  if (one) sql += " LIMIT 1";
  return sql;
}

}  // namespace mapper_internal

// Inserts the record; sets ID, CreatedAt and UpdatedAt.
template <class R>
base::Error Create(Tx& tx, R& r) {
  std::vector<std::string> cols = {"created_at", "updated_at"};
  Time now = Now();
  std::vector<Value> args = {now, now};
  for (const auto& f : R::Fields()) {
    cols.push_back(f.column);
    args.push_back(f.get(r));
  }
  auto sql = mapper_internal::InsertSQL(tx.dialect(), R::TableName(), cols);
  if (!sql) return sql.error();
  auto id = tx.Insert(R::TableName(), *sql, args);
  if (!id) return id.error();
  r.ID = *id;
  r.CreatedAt = now;
  r.UpdatedAt = now;
  return {};
}

// Writes every column but id and created_at to the row whose id is r.ID;
// UpdatedAt becomes the current time.
template <class R>
base::Error Update(Tx& tx, R& r) {
  std::vector<std::string> cols = {"updated_at"};
  Time now = Now();
  std::vector<Value> args = {now};
  for (const auto& f : R::Fields()) {
    cols.push_back(f.column);
    args.push_back(f.get(r));
  }
  args.emplace_back(r.ID);
  auto sql = mapper_internal::UpdateSQL(tx.dialect(), R::TableName(), cols);
  if (!sql) return sql.error();
  if (base::Error err = tx.Exec(*sql, args)) return err;
  r.UpdatedAt = now;
  return {};
}

// Inserts the record, or, when a row with the same values in the columns
// `key` (those of the table's unique index; on MySQL its only unique index
// besides id) exists, writes the record's other stored fields to that row
// instead, with updated_at the current time. One statement, which the store
// carries out whole however many transactions write the same key at once:
// each waits for the one before it and then changes the row it left, where a
// look-up followed by an insert would have the index refuse all but one of
// them. The record is not changed: read the row back for its ID and times.
template <class R>
base::Error Upsert(Tx& tx, const R& r, const std::vector<std::string>& key) {
  std::vector<std::string> cols = {"created_at", "updated_at"};
  Time now = Now();
  std::vector<Value> args = {now, now};
  for (const auto& f : R::Fields()) {
    cols.push_back(f.column);
    args.push_back(f.get(r));
  }
  auto sql = mapper_internal::UpsertSQL(tx.dialect(), R::TableName(), cols, key);
  if (!sql) return sql.error();
  return tx.Exec(*sql, args);
}

// Inserts a record whose ID is 0, else updates it.
template <class R>
base::Error Save(Tx& tx, R& r) {
  return r.ID == 0 ? Create(tx, r) : Update(tx, r);
}

// The first row matching the condition (by ascending id), or kErrNoRows.
template <class R>
base::Result<R> First(Tx& tx, std::string_view where = {}, const std::vector<Value>& args = {}) {
  auto sql = mapper_internal::SelectFrom<R>(tx, where, args.size(), "id", true);
  if (!sql) return base::Fail(sql.error());
  auto rows = tx.Query(*sql, args, R::Fields().size() + 3);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(kErrNoRows);
  R r{};
  if (base::Error err = mapper_internal::Fill(r, rows->front())) return base::Fail(err);
  return r;
}

// Reads the first matching row into an existing record: the stored columns
// are replaced, fields that are not stored keep their values. kErrNoRows when
// none matches (the record is then unchanged).
template <class R>
base::Error FirstInto(Tx& tx, R& r, std::string_view where = {}, const std::vector<Value>& args = {}) {
  auto sql = mapper_internal::SelectFrom<R>(tx, where, args.size(), "id", true);
  if (!sql) return sql.error();
  auto rows = tx.Query(*sql, args, R::Fields().size() + 3);
  if (!rows) return rows.error();
  if (rows->empty()) return kErrNoRows;
  return mapper_internal::Fill(r, rows->front());
}

// Every matching row, ordered by `order` (columns, optionally ASC/DESC).
template <class R>
base::Result<std::vector<R>> All(Tx& tx, std::string_view where = {}, const std::vector<Value>& args = {},
                                 std::string_view order = "id") {
  auto sql = mapper_internal::SelectFrom<R>(tx, where, args.size(), order, false);
  if (!sql) return base::Fail(sql.error());
  auto rows = tx.Query(*sql, args, R::Fields().size() + 3);
  if (!rows) return base::Fail(rows.error());
  std::vector<R> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    R r{};
    if (base::Error err = mapper_internal::Fill(r, row)) return base::Fail(err);
    out.push_back(std::move(r));
  }
  return out;
}

// Re-reads the record's row by its ID.
template <class R>
base::Error Reload(Tx& tx, R& r) {
  return FirstInto(tx, r, "id = ?", {r.ID});
}

// Deletes the record's row.
template <class R>
base::Error Destroy(Tx& tx, const R& r) {
  auto table = mapper_internal::Table(tx.dialect(), R::TableName());
  if (!table) return table.error();
  return tx.Exec(fmt::format("DELETE FROM {} WHERE id = ?", *table), {r.ID});
}

// Whether a row of the table matches the condition.
base::Result<bool> Exists(Tx& tx, std::string_view table, std::string_view where,
                          const std::vector<Value>& args);
// Number of rows of the table matching the condition (all rows when empty).
base::Result<std::int64_t> Count(Tx& tx, std::string_view table, std::string_view where = {},
                                 const std::vector<Value>& args = {});
// As Count, after taking the named lock `lock` (held until the transaction
// ends) and counting what is committed at that moment: transactions that
// count under the same lock before they add a row take turns, so a limit on
// the count holds however many arrive at once.
base::Result<std::int64_t> CountLocked(Tx& tx, std::string_view lock, std::string_view table,
                                       std::string_view where = {}, const std::vector<Value>& args = {});

template <class R>
base::Result<bool> Exists(Tx& tx, std::string_view where, const std::vector<Value>& args) {
  return Exists(tx, R::TableName(), where, args);
}

}  // namespace models
