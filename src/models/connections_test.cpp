/*
 * Exercises named connections from placeholder text through to opened stores, along with time
 * parsing, connection time limits and database creation. The sqlite3 cases work on files in the
 * temporary folder, and the time limit case on a loopback port. The ConnectionCredentials cases
 * need a real server, named by an environment variable for each dialect, and are skipped without
 * it. Process ids in file, user and database names keep parallel runs apart.
 */
#include "models/connections.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/loopback.h"
#include "models/store_test_util.h"
#include "models/tx.h"
#include "models/value.h"

namespace models {
namespace {

TEST(ConnectionFile, ExpandsPlaceholdersAndRegistersSections) {
  setenv("KQ_TEST_DB_HOST", "db.internal", 1);
  unsetenv("KQ_TEST_DB_MISSING");
  // The last placeholder names an unset variable without a default and becomes empty text, which
  // leaves the blank before the full stop in the expected result.
  auto text = ExpandEnvPlaceholders(
      R"(host: {{ env "KQ_TEST_DB_HOST" }} other: {{envOr "KQ_TEST_DB_MISSING" "127.0.0.1"}} {{ env "KQ_TEST_DB_MISSING" }}.)");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "host: db.internal other: 127.0.0.1 .");
  EXPECT_FALSE(ExpandEnvPlaceholders("{{ exec \"rm\" }}").has_value());
  EXPECT_FALSE(ExpandEnvPlaceholders("{{ env \"X\"").has_value());

  auto path = std::filesystem::temp_directory_path() / ("kq-conn-" + std::to_string(::getpid()) + ".sqlite");
  std::string yaml = "development:\n  dialect: sqlite3\n  database: " + path.string() +
                     "\npostgres-test:\n  dialect: postgres\n  database: quillomere_test\n"
                     "  host: {{ envOr \"KQ_TEST_DB_MISSING\" \"localhost\" }}\n  port: 5432\n  user: postgres\n"
                     "  password: \"\"\n  options:\n    sslmode: disable\n";
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here; for a Result, as
  // in the two checks on ExpandEnvPlaceholders above, false means failure.
  ASSERT_FALSE(LoadConnectionText(yaml));
  auto pg = ConnectionNamed("postgres-test");
  ASSERT_TRUE(pg.has_value());
  EXPECT_EQ(pg->host, "localhost");
  EXPECT_EQ(pg->port, "5432");
  EXPECT_EQ(pg->options.at("sslmode"), "disable");
  auto missing = ConnectionNamed("production");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("production"), std::string::npos);

  // A registered URL replaces the file's section of the same name.
  RegisterConnection("development", ConnectionDetails{.url = "sqlite3://" + path.string()});
  auto db = OpenNamed("development");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ((*db)->dialect(), Dialect::kSQLite);
  // Opening takes a trial session, and that alone creates the file.
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);

  // A list at the top level parses as YAML and is refused by the loader's own check; the unclosed
  // bracket on the next line already fails in the parser. Both exceptions come back as errors.
  EXPECT_TRUE(LoadConnectionText("- a\n- b\n"));
  EXPECT_TRUE(LoadConnectionText("x: [unclosed\n"));
  EXPECT_FALSE(OpenNamed("nothing-here").has_value());
  // Registering checks nothing, so the unknown dialect shows up only when the connection is
  // opened.
  RegisterConnection("bad-dialect", ConnectionDetails{.dialect = "oracle", .database = "x"});
  EXPECT_FALSE(OpenNamed("bad-dialect").has_value());
}

TEST(StoreTime, FormatsAndParsesUTC) {
  Time t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 13) + std::chrono::hours(18) +
           std::chrono::minutes(5) + std::chrono::seconds(9);
  EXPECT_EQ(FormatStoreTime(t), "2026-12-13 18:05:09");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-13T18:05:09Z");
  // All five spellings mean the same second: the fraction is dropped, and 20:05:09 at +02:00 is
  // 18:05:09 UTC. A failed parse would give the default Time, which differs from t.
  for (const char* text : {"2026-12-13 18:05:09", "2026-12-13T18:05:09Z", "2026-12-13 18:05:09.123456",
                           "2026-12-13 18:05:09+00", "2026-12-13 20:05:09+02:00"})
    EXPECT_EQ(ParseStoreTime(text).value_or(Time{}), t) << text;
  for (const char* bad : {"", "2026-13-01 00:00:00", "2026-12-13", "2026-12-13 18:05:09 junk"})
    EXPECT_FALSE(ParseStoreTime(bad).has_value()) << bad;
  EXPECT_FALSE(ParseRFC3339("2026-12-13T18:05:09").has_value()) << "RFC 3339 needs a zone";
}

// A store host that takes the connection and never answers ends in a
// connection error instead of hanging the caller (the URL's own time limit
// keeps the test short; the default limit is ten seconds).
TEST(StoreTimeOuts, AHostThatNeverAnswersFailsToConnect) {
  base::SilentLoopbackPort silent;
  ASSERT_NE(silent.port(), 0);
  for (const char* scheme : {"postgres", "mysql"}) {
    // The limit has to travel from the URL's query through the options into the connect string,
    // where it takes the place of the default 10.
    auto db = Connection::OpenURL(fmt::format("{}://u:secret@127.0.0.1:{}/kq?connect_timeout=1", scheme, silent.port()));
    ASSERT_FALSE(db.has_value()) << scheme;
    EXPECT_TRUE(db.error().Is(kErrStore)) << scheme;
    EXPECT_THAT(db.error().Text(), ::testing::StartsWith(std::string(scheme) + ": connect: "));
    // Driver messages can contain line breaks; the error text has to be a single line.
    EXPECT_EQ(db.error().Text().find('\n'), std::string::npos) << db.error().Text();
    EXPECT_THAT(db.error().Text(), ::testing::Not(::testing::HasSubstr("secret"))) << scheme;
  }
}

// Credentials with blanks and quotes reach the server intact through the
// store URL (percent-encoded) on each server dialect.
class ConnectionCredentials : public ::testing::TestWithParam<Dialect> {};

TEST_P(ConnectionCredentials, PasswordsWithBlanksAndQuotesConnect) {
  Dialect d = GetParam();
  const char* env = std::getenv(d == Dialect::kPostgres ? "KQ_TEST_POSTGRES" : "KQ_TEST_MYSQL");
  if (env == nullptr || *env == 0) GTEST_SKIP() << "server not configured";
  std::string base = env;
  auto admin = Connection::OpenConnectString(d, base, 1);
  ASSERT_TRUE(admin.has_value()) << admin.error().Text();
  std::string user = "kq_odd_" + std::to_string(::getpid());
  // The pattern covers the whole string and leaves only the captured value, so values must be
  // unquoted and free of blanks. Without a match the string would come back unchanged.
  std::string host = std::regex_replace(base, std::regex(".*host=(\\S+).*"), "$1");
  std::string port = std::regex_replace(base, std::regex(".*port=(\\S+).*"), "$1");
  // The second group is the value here, as the first one holds whichever key name matched.
  std::string dbname = std::regex_replace(base, std::regex(".*(dbname|db)=(\\S+).*"), "$2");
  if (d == Dialect::kPostgres) {
    // The password is p w'd\x=y in all three spellings. PostgreSQL doubles the quote and takes the
    // backslash literally, MySQL escapes both with a backslash, and the URL percent-encodes the
    // blank, the backslash and the equals sign.
    ASSERT_FALSE((*admin)->ExecOutsideTransaction("CREATE USER " + user + " PASSWORD 'p w''d\\x=y'"));
  } else {
    ASSERT_FALSE((*admin)->ExecOutsideTransaction("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'p w\\'d\\\\x=y'"));
    // A new MySQL user has no rights on the database, and connecting with it selected would be
    // refused without this grant.
    ASSERT_FALSE((*admin)->ExecOutsideTransaction("GRANT ALL ON " + dbname + ".* TO '" + user + "'@'127.0.0.1'"));
  }
  ConnectionDetails det;
  det.url = std::string(DialectName(d)) + "://" + user + ":p%20w'd%5Cx%3Dy@" + host + ":" + port + "/" + dbname;
  auto db = Connection::Open(det);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
  det.url = std::string(DialectName(d)) + "://" + user + ":wrong@" + host + ":" + port + "/" + dbname;
  // The test PostgreSQL trusts every local login; only MariaDB checks.
  if (d == Dialect::kMySQL) {
    EXPECT_FALSE(Connection::Open(det).has_value());
  }
  // Lets go of the new user's connection before that user is dropped.
  db = {};
  if (d == Dialect::kPostgres)
    (void)(*admin)->ExecOutsideTransaction("DROP USER " + user);
  else
    (void)(*admin)->ExecOutsideTransaction("DROP USER '" + user + "'@'127.0.0.1'");
}

TEST_P(ConnectionCredentials, CreateDatabaseMakesItOnceAndAcceptsAnExistingOne) {
  Dialect d = GetParam();
  const char* env = std::getenv(d == Dialect::kPostgres ? "KQ_TEST_POSTGRES" : "KQ_TEST_MYSQL");
  if (env == nullptr || *env == 0) GTEST_SKIP() << "server not configured";
  std::string base = env;
  // Picks one value out of the key=value string; a missing key gives an empty string, which
  // ConnectString later leaves out.
  auto field = [&](const char* key) {
    std::smatch m;
    std::string k = key;
    return std::regex_search(base, m, std::regex(k + "=(\\S*)")) ? m[1].str() : std::string();
  };
  ConnectionDetails det;
  det.dialect = std::string(DialectName(d));
  det.host = field("host");
  det.port = field("port");
  det.user = field("user");
  det.password = field("password");
  det.database = "kq_created_" + std::to_string(::getpid());
  ASSERT_FALSE(CreateDatabase(det));
  EXPECT_FALSE(CreateDatabase(det)) << "an existing database is no error";
  auto db = Connection::Open(det);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // PostgreSQL refuses to drop a database that still has sessions, so this connection goes before
  // the clean-up below.
  db = {};
  // The name fails in QuoteIdent, so no statement containing it reaches the server.
  det.database = "bad name; --";
  EXPECT_TRUE(CreateDatabase(det));
  if (auto admin = Connection::OpenConnectString(d, base, 1))
    (void)(*admin)->ExecOutsideTransaction("DROP DATABASE IF EXISTS kq_created_" + std::to_string(::getpid()));
}

TEST(CreateDatabase, MakesTheSQLiteFileAndItsFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("kq-create-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, so that the folders really
  // are made by the call below.
  std::filesystem::remove_all(dir);
  // Two levels are missing, the folder and "sub" in it. The second call finds both and the file in
  // place and must succeed as well.
  ASSERT_FALSE(CreateDatabase(ConnectionDetails{.url = "sqlite3://" + (dir / "sub" / "q.db").string()}));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "q.db"));
  EXPECT_FALSE(CreateDatabase(ConnectionDetails{.url = "sqlite3://" + (dir / "sub" / "q.db").string()}));
  std::filesystem::remove_all(dir);
}

// Runs each ConnectionCredentials test once per server dialect; sqlite3 is left out because it has
// no users or server.
INSTANTIATE_TEST_SUITE_P(Servers, ConnectionCredentials, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectParamName);

}  // namespace
}  // namespace models
