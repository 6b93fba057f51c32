/*
 * Checks the SQL text that Translate makes of small migration scripts for SQLite, PostgreSQL and
 * MySQL, and that it answers with an error for the scripts it must refuse. Nothing is run against
 * a database: the tests compare strings, so a change of spacing or quoting in the output fails
 * them too. Scripts that must succeed mostly go through one helper, which reports an error and
 * hands back the statements. Tests that expect a refusal, or that choose a MySQL collation, call
 * Translate themselves.
 */
#include "models/fizz/fizz.h"

#include <gtest/gtest.h>

namespace models::fizz {
namespace {

// Translates a script that is expected to succeed. On an error it records a test failure with the
// error's text and returns an empty list, so the caller's own comparison still runs and a loop
// goes on to its next case. A script without statements gives an empty list as well; only the
// recorded failure tells the two apart.
std::vector<std::string> T(std::string_view script, Dialect d) {
  auto r = Translate(script, d);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::vector<std::string>{};
}

// Each row is one script with one statement, and the exact text it must become in each dialect.
TEST(Fizz, TranslatesEachStatementPerDialect) {
  struct Case {
    std::string script;
    std::string sqlite, postgres, mysql;
  };
  // The first row shows most of the rules. Id and the two timestamp columns come before the listed
  // ones; a size of 64 gives VARCHAR (64), while the later rows without a size get 255; the quote
  // in it's is doubled; "null": true drops NOT NULL; and a false default is 0 for SQLite and MySQL
  // but false for PostgreSQL. Further down, an index without a name is called after its table and
  // columns, as in ucl_user_id_cluster_id_idx, and DROP INDEX names the table only on MySQL.
  std::vector<Case> cases = {
      {R"(create_table("t") { t.Column("s", "string", {"size": 64, "default": "it's"}) t.Column("n", "integer", {"null": true}) t.Column("b", "boolean", {"default": false}) t.Column("x", "text", {}) })",
       R"(CREATE TABLE "t" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "created_at" DATETIME NOT NULL, "updated_at" DATETIME NOT NULL, "s" VARCHAR (64) NOT NULL DEFAULT 'it''s', "n" INTEGER, "b" BOOLEAN NOT NULL DEFAULT 0, "x" TEXT NOT NULL))",
       R"(CREATE TABLE "t" ("id" BIGSERIAL PRIMARY KEY, "created_at" TIMESTAMP NOT NULL, "updated_at" TIMESTAMP NOT NULL, "s" VARCHAR (64) NOT NULL DEFAULT 'it''s', "n" BIGINT, "b" BOOLEAN NOT NULL DEFAULT false, "x" TEXT NOT NULL))",
       "CREATE TABLE `t` (`id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, `created_at` DATETIME NOT NULL, `updated_at` DATETIME NOT NULL, `s` VARCHAR (64) NOT NULL DEFAULT 'it''s', `n` BIGINT, `b` BOOLEAN NOT NULL DEFAULT 0, `x` LONGTEXT NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
      {R"(add_column("users", "password", "string", {"default": ""}))",
       R"(ALTER TABLE "users" ADD COLUMN "password" VARCHAR (255) NOT NULL DEFAULT '')",
       R"(ALTER TABLE "users" ADD COLUMN "password" VARCHAR (255) NOT NULL DEFAULT '')",
       "ALTER TABLE `users` ADD COLUMN `password` VARCHAR (255) NOT NULL DEFAULT ''"},
      {R"(add_column("p", "token", "string", {}))",  // rows may exist: implicit empty default
       R"(ALTER TABLE "p" ADD COLUMN "token" VARCHAR (255) NOT NULL DEFAULT '')",
       R"(ALTER TABLE "p" ADD COLUMN "token" VARCHAR (255) NOT NULL DEFAULT '')",
       "ALTER TABLE `p` ADD COLUMN `token` VARCHAR (255) NOT NULL DEFAULT ''"},
      {R"(add_index("ucl", ["user_id", "cluster_id"], {"unique": true}))",
       R"(CREATE UNIQUE INDEX "ucl_user_id_cluster_id_idx" ON "ucl" ("user_id", "cluster_id"))",
       R"(CREATE UNIQUE INDEX "ucl_user_id_cluster_id_idx" ON "ucl" ("user_id", "cluster_id"))",
       "CREATE UNIQUE INDEX `ucl_user_id_cluster_id_idx` ON `ucl` (`user_id`, `cluster_id`)"},
      {R"(drop_index("products", "products_token_idx"))", R"(DROP INDEX "products_token_idx")",
       R"(DROP INDEX "products_token_idx")", "DROP INDEX `products_token_idx` ON `products`"},
      {R"(rename_column("products", "product_id", "node_id"))",
       R"(ALTER TABLE "products" RENAME COLUMN "product_id" TO "node_id")",
       R"(ALTER TABLE "products" RENAME COLUMN "product_id" TO "node_id")",
       "ALTER TABLE `products` RENAME COLUMN `product_id` TO `node_id`"},
      {"// comment\ndrop_column(\"p\", \"secret\") # trailing\n", R"(ALTER TABLE "p" DROP COLUMN "secret")",
       R"(ALTER TABLE "p" DROP COLUMN "secret")", "ALTER TABLE `p` DROP COLUMN `secret`"},
      {R"(drop_table("users"))", R"(DROP TABLE "users")", R"(DROP TABLE "users")", "DROP TABLE `users`"},
      {R"(fill_unix_time("users", "issued", "updated_at", {"unless_empty": "nonce"}))",
       R"(UPDATE "users" SET "issued" = COALESCE(CAST(strftime('%s', "updated_at") AS INTEGER), 0) WHERE "issued" = 0 AND "nonce" <> '')",
       R"(UPDATE "users" SET "issued" = CAST(FLOOR(EXTRACT(EPOCH FROM "updated_at")) AS BIGINT) WHERE "issued" = 0 AND "nonce" <> '')",
       "UPDATE `users` SET `issued` = TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', `updated_at`) WHERE `issued` = 0 AND "
       "`nonce` <> ''"},
      {R"(fill_unix_time("t", "n", "at"))",
       R"(UPDATE "t" SET "n" = COALESCE(CAST(strftime('%s', "at") AS INTEGER), 0) WHERE "n" = 0)",
       R"(UPDATE "t" SET "n" = CAST(FLOOR(EXTRACT(EPOCH FROM "at")) AS BIGINT) WHERE "n" = 0)",
       "UPDATE `t` SET `n` = TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', `at`) WHERE `n` = 0"},
      {R"(delete_duplicates("p", ["c", "n"]))",
       R"(DELETE FROM "p" WHERE "id" NOT IN (SELECT "kept_id" FROM (SELECT MIN("id") AS "kept_id" FROM "p" GROUP BY "c", "n") AS "kept"))",
       R"(DELETE FROM "p" WHERE "id" NOT IN (SELECT "kept_id" FROM (SELECT MIN("id") AS "kept_id" FROM "p" GROUP BY "c", "n") AS "kept"))",
       "DELETE FROM `p` WHERE `id` NOT IN (SELECT `kept_id` FROM (SELECT MIN(`id`) AS `kept_id` FROM `p` GROUP BY `c`, "
       "`n`) AS `kept`)"},
  };
  for (const auto& c : cases) {
    // The three checks below are the same lines for every row, so the trace is what names the
    // failing script.
    SCOPED_TRACE(c.script);
    // Comparing with a list of one also proves that the script gives exactly one statement, not
    // only that the right one is among them.
    EXPECT_EQ(T(c.script, Dialect::kSQLite), std::vector<std::string>{c.sqlite});
    EXPECT_EQ(T(c.script, Dialect::kPostgres), std::vector<std::string>{c.postgres});
    EXPECT_EQ(T(c.script, Dialect::kMySQL), std::vector<std::string>{c.mysql});
  }
  // Backslashes are escaped at several levels here. The script holds x\\y, which its own string
  // syntax reads as x\y. MySQL by default treats a backslash in a string literal as an escape, so
  // the SQL must hold x\\y again, written with four backslashes in this ordinary C++ literal.
  EXPECT_EQ(T(R"(add_column("a", "b", "string", {"default": "x\\y"}))", Dialect::kMySQL),
            std::vector<std::string>{"ALTER TABLE `a` ADD COLUMN `b` VARCHAR (255) NOT NULL DEFAULT 'x\\\\y'"});
  // Blank lines and comments alone are a valid script with nothing to do. The helper's own check
  // makes sure that the empty list does not come from an error.
  EXPECT_TRUE(T("  \n// nothing\n", Dialect::kSQLite).empty());
}

// Names become part of the SQL text, since a table or column cannot be a bound value. The
// translator must therefore refuse a bad name rather than try to quote it.
TEST(Fizz, RefusesNamesThatAreNotPlainIdentifiersAndMalformedScripts) {
  // Besides bad names of tables, columns and indexes, the list holds an unknown column type,
  // option and statement, a negative size, a missing parenthesis, quote and brace, a body on a
  // statement that takes none, and missing or empty arguments. A new statement or option that
  // takes a name should get a row here with a name that would break out of its quotes.
  std::vector<std::string> bad = {
      R"(drop_table("users; DROP TABLE x"))",
      R"(drop_table("a\"b"))",
      R"(add_column("t", "c`", "string", {}))",
      R"(add_index("t", "c", {"name": "i) ON x; --"}))",
      R"(create_table("t") { t.Column("1abc", "string", {}) })",
      R"(add_column("t", "c", "blob", {}))",
      R"(add_column("t", "c", "string", {"colour": "red"}))",
      R"(add_column("t", "c", "string", {"size": -1}))",
      R"(exec_sql("DELETE FROM users"))",
      R"(drop_table("t")",
      R"(drop_table("t))",
      R"(drop_table("t") { t.Column("a", "string", {}) })",
      R"(create_table("t") { t.Column("a", "string", {}) )",
      R"(text_comparison("t", "binary"))",
      R"(text_comparison("t"))",
      R"(text_comparison("t; DROP TABLE x", "exact"))",
      R"(fill_unix_time("t", "n"))",
      R"(fill_unix_time("t", "n", "at; DROP TABLE x"))",
      R"(fill_unix_time("t", "n", "at", {"unless_empty": "x' OR '1"}))",
      R"(fill_unix_time("t", "n", "at", {"where": "1 = 1"}))",
      R"(delete_duplicates("t"))",
      R"(delete_duplicates("t", []))",
      R"(delete_duplicates("t", ["a", "b) OR (1"]))",
      R"(delete_duplicates("t", "a", {}))",
  };
  for (const auto& s : bad) {
    auto r = Translate(s, Dialect::kPostgres);
    EXPECT_FALSE(r.has_value()) << s;
  }
  auto r = Translate("drop_table(\"a\")\n\nfrobnicate()", Dialect::kSQLite);
  // This one has to stop the test, because the next line reads the error, which exists only if the
  // translation failed.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("line 3"), std::string::npos) << r.error().Text();
}

// Text compares exactly in every table: SQLite and PostgreSQL compare so
// already; on MySQL a new table takes the target's exact collation, and
// text_comparison brings a table to it or back to the server's default.
TEST(Fizz, TablesCompareTextExactly) {
  // A Target pairs the dialect with the collation for exact comparison. Where a bare
  // Dialect::kMySQL is passed instead, the expected collation is utf8mb4_bin.
  const Target mariadb{Dialect::kMySQL, "utf8mb4_nopad_bin"};
  auto made = Translate(R"(create_table("t") { t.Column("s", "string", {}) })", mariadb);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(made->size(), 1u);
  // Only the table options at the end matter here; the columns are compared in full in the first
  // test.
  EXPECT_TRUE((*made)[0].ends_with(" ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin")) << (*made)[0];

  // Two statements may follow each other on one line without a separator, and their SQL comes out
  // in the same order.
  const std::string both = R"(text_comparison("users", "exact") text_comparison("users", "default"))";
  for (Dialect d : {Dialect::kSQLite, Dialect::kPostgres}) EXPECT_TRUE(T(both, d).empty());
  auto mysql = Translate(both, mariadb);
  ASSERT_TRUE(mysql.has_value()) << mysql.error().Text();
  // "exact" names the target's collation. "default" leaves COLLATE out, and MySQL then uses the
  // default collation of the character set.
  EXPECT_EQ(*mysql, (std::vector<std::string>{
                        "ALTER TABLE `users` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin",
                        "ALTER TABLE `users` CONVERT TO CHARACTER SET utf8mb4"}));
  EXPECT_EQ(T(R"(text_comparison("users", "exact"))", Dialect::kMySQL),
            std::vector<std::string>{"ALTER TABLE `users` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"});

  // The collation goes into the statement: only a plain name is taken.
  EXPECT_FALSE(Translate(R"(text_comparison("users", "exact"))", Target{Dialect::kMySQL, "x; DROP TABLE y"}).has_value());
  EXPECT_FALSE(Translate(R"(create_table("t") { })", Target{Dialect::kMySQL, ""}).has_value());
}

}  // namespace
}  // namespace models::fizz
