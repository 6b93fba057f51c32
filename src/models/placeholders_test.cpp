/*
 * Runs a table of SQL texts through RewritePlaceholders and compares each result whole, from no
 * placeholder at all to marks inside each of the three quote kinds.
 */
#include "models/placeholders.h"

#include <gtest/gtest.h>

#include <string>

namespace models::internal {
namespace {

TEST(Placeholders, QuestionMarksOutsideQuotesAreNumbered) {
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = :p1 AND c = :p2"},
      {"INSERT INTO t (a, b) VALUES (?,?)", "INSERT INTO t (a, b) VALUES (:p1,:p2)"},
      {"SELECT '?' FROM t WHERE a = ?", "SELECT '?' FROM t WHERE a = :p1"},
      {"SELECT \"a?\" FROM `t?` WHERE b = ?", "SELECT \"a?\" FROM `t?` WHERE b = :p1"},
      {"SELECT 'it''s ?' , ?", "SELECT 'it''s ?' , :p1"},
  };
  // The input is streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(RewritePlaceholders(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace models::internal
