/*
 * Classifies SQL text by its first keyword and a semicolon scan, without parsing it.
 */
#include "models/plain_read.h"

#include "base/ascii.h"

namespace models::internal {

bool IsPlainRead(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  sql.remove_prefix(i);
  if (sql.size() < 7 || !base::EqualFoldAscii(sql.substr(0, 6), "select")) return false;
  const char next = sql[6];
  if (!(next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '"' || next == '*')) return false;
  // A semicolon inside a quoted literal or at the very end also gives false.
  return sql.find(';') == std::string_view::npos;
}

}  // namespace models::internal
