#include "models/plain_read.h"

#include <gtest/gtest.h>

#include <utility>

namespace models::internal {
namespace {

// Only a single SELECT may run on a read session; anything else, or what
// cannot be told at a glance, counts as a write.
TEST(PlainRead, OnlyASingleSelectCountsAsARead) {
  const std::pair<const char*, bool> cases[] = {
      {"SELECT * FROM users WHERE id = ?", true},
      {"  select\n\tcount(*) FROM users", true},
      {"Select \"id\" FROM users", true},
      {"SELECT* FROM users", true},
      {"SELECT\"id\" FROM users", true},
      {"INSERT INTO users (email) VALUES (?)", false},
      {"UPDATE users SET admin = 1", false},
      {"DELETE FROM users", false},
      {"WITH x AS (SELECT 1) DELETE FROM users", false},
      {"SELECT 1; DELETE FROM users", false},
      {"SELECTED", false},
      {"SELECT", false},
      {"/* a */ SELECT 1", false},
      {"PRAGMA journal_mode", false},
      {"", false},
  };
  for (const auto& [sql, read] : cases) EXPECT_EQ(IsPlainRead(sql), read) << sql;
}

}  // namespace
}  // namespace models::internal
