/*
 * Compares whole connect strings for each dialect, order of keys included, and the file path read
 * back from sqlite3 ones.
 */
#include "models/connect_string.h"

#include <gtest/gtest.h>

#include <string>

namespace models::internal {
namespace {

TEST(ConnectString, QuotesEveryValueAndAddsTheTimeLimits) {
  ConnectionDetails pg;
  pg.host = "db.example";
  pg.port = "5432";
  pg.database = "console";
  pg.user = "kq";
  pg.password = "p w'd\\x";
  // "options" is not an allowed keyword and is dropped. The other two come first, in the map's key
  // order, and the default limits not named here follow them.
  pg.options = {{"sslmode", "require"}, {"connect_timeout", "3"}, {"options", "-c x=y"}};
  EXPECT_EQ(*ConnectString(Dialect::kPostgres, pg),
            "host='db.example' port='5432' dbname='console' user='kq' password='p w\\'d\\\\x' "
            "connect_timeout='3' sslmode='require' keepalives_idle='30' keepalives_interval='10' "
            "keepalives_count='3' tcp_user_timeout='60000'");

  ConnectionDetails my;
  my.host = "127.0.0.1";
  my.port = "3306";
  my.database = "console";
  my.user = "kq";
  my.password = "a'b";
  // For MySQL the limits follow the default table's order, so the given read_timeout stands
  // between the two defaults.
  my.options = {{"read_timeout", "5"}};
  EXPECT_EQ(*ConnectString(Dialect::kMySQL, my),
            "host='127.0.0.1' port='3306' db='console' user='kq' password='a\\'b' charset='utf8mb4' "
            "connect_timeout='10' read_timeout='5' write_timeout='60'");

  ConnectionDetails lite;
  lite.database = "/var/lib/kq/console.db";
  EXPECT_EQ(*ConnectString(Dialect::kSQLite, lite), "db=\"/var/lib/kq/console.db\" timeout=10");
  lite.database = "/tmp/a\"b.db";
  EXPECT_FALSE(ConnectString(Dialect::kSQLite, lite));
  lite.database = "";
  EXPECT_FALSE(ConnectString(Dialect::kSQLite, lite));
}

TEST(ConnectString, SQLitePathNamesTheFileOrNothing) {
  // A quoted path runs to its closing quote and keeps its blank, an unquoted one ends at the first
  // blank. "file:x?mode=memory" already yields nothing because it holds "=" without a leading
  // "db=".
  struct Case {
    std::string connect, path;
  } cases[] = {
      {"db=\"/a b/c.db\" timeout=10", "/a b/c.db"},
      {"db=/a/c.db timeout=10", "/a/c.db"},
      {"/a/c.db", "/a/c.db"},
      {"db=:memory:", ""},
      {":memory:", ""},
      {"file:x?mode=memory", ""},
      {"timeout=10", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SQLitePath(c.connect), c.path) << c.connect;
}

}  // namespace
}  // namespace models::internal
