/*
 * Builds SQL conditions as text with "?" placeholders, and gathers the bound values alongside in
 * the same order. Each Where method appends one condition and its values together, which keeps
 * placeholders and values in step. ExecWhere then places the finished condition after a statement
 * and runs it in the transaction.
 */
#include "models/where.h"

#include <fmt/format.h>

#include "models/product.h"

namespace models {

std::string ExactlyEquals(Dialect d, std::string_view column, std::string_view value, std::vector<Value>& args) {
  args.emplace_back(std::string(value));
  if (d != Dialect::kMySQL) return fmt::format("{} = ?", column);
  // The MySQL form has two placeholders, so the same value is bound twice.
  args.emplace_back(std::string(value));
  return fmt::format("{0} = ? AND BINARY {0} = ?", column);
}

std::string SameText(Dialect d, std::string_view a, std::string_view b) {
  if (d != Dialect::kMySQL) return fmt::format("{} = {}", a, b);
  return fmt::format("{0} = {1} AND BINARY {0} = {1}", a, b);
}

void Where::join() {
  if (!sql_.empty()) sql_ += " AND ";
}

Where& Where::Text(std::string_view column, std::string_view value) {
  join();
  sql_ += ExactlyEquals(d_, column, value, args_);
  return *this;
}

Where& Where::ID(std::string_view column, std::string_view id) {
  // The store's own spelling of an ID of 2^63 and more is no name of it.
  if (IDFromStore(id) != id) return And("1 = 0");
  return Text(column, IDToStore(id));
}

Where& Where::And(std::string_view condition, std::vector<Value> values) {
  join();
  // The parentheses keep an OR inside the condition from binding more loosely than the ANDs around
  // it.
  sql_ += fmt::format("({})", condition);
  for (auto& v : values) args_.push_back(std::move(v));
  return *this;
}

Where TextIs(Tx& tx, std::string_view column, std::string_view value) {
  Where w(tx.dialect());
  w.Text(column, value);
  return w;
}

Where IDIs(Tx& tx, std::string_view column, std::string_view id) {
  Where w(tx.dialect());
  w.ID(column, id);
  return w;
}

base::Error ExecWhere(Tx& tx, std::string_view statement, std::vector<Value> values, const Where& where) {
  // A statement without a condition would act on every row.
  static const base::Error kNoCondition = base::Error::New("sql: a statement with an empty condition");
  if (where.sql().empty()) return kNoCondition;
  // The statement's placeholders stand before WHERE, so its values must come first.
  values.insert(values.end(), where.args().begin(), where.args().end());
  return tx.Exec(fmt::format("{} WHERE {}", statement, where.sql()), values);
}

}  // namespace models
