// Test helper: a fresh, empty store per test on each dialect. sqlite3 uses a
// temporary file; postgres and mysql create a database of their own on the
// server named by KQ_TEST_POSTGRES / KQ_TEST_MYSQL (tests run in parallel)
// and drop it afterwards. Without the variable the test is skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "models/connection.h"
#include "models/migrator.h"

namespace models::testing {

inline std::string MigrationsDir() { return std::string(KQ_SOURCE_ROOT) + "/migrations"; }

inline std::string DialectParamName(const ::testing::TestParamInfo<Dialect>& info) {
  return std::string(DialectName(info.param));
}

class TestStore {
 public:
  // Returns false (and the reason) when the store cannot be opened;
  // `configured` tells whether a server was named at all.
  bool Open(Dialect d, std::string* why, bool* configured) {
    *configured = true;
    dialect_ = d;
    std::random_device rd;
    name_ = "kqt_" + std::to_string(rd()) + std::to_string(rd() % 100000);
    if (d == Dialect::kSQLite) {
      path_ = std::filesystem::temp_directory_path() / (name_ + ".sqlite");
      ConnectionDetails det;
      det.dialect = "sqlite3";
      det.database = path_.string();
      auto c = Connection::Open(det);
      if (!c) {
        *why = c.error().Text();
        return false;
      }
      db_ = *c;
      return true;
    }
    const char* env = std::getenv(d == Dialect::kPostgres ? "KQ_TEST_POSTGRES" : "KQ_TEST_MYSQL");
    if (env == nullptr || *env == 0) {
      *why = "server not configured";
      *configured = false;
      return false;
    }
    base_ = env;
    auto admin = Connection::OpenConnectString(d, base_, 1);
    if (!admin) {
      *why = admin.error().Text();
      return false;
    }
    if (auto err = (*admin)->ExecOutsideTransaction("CREATE DATABASE " + name_)) {
      *why = err.Text();
      return false;
    }
    std::string key = d == Dialect::kPostgres ? "dbname" : "db";
    std::string connect = std::regex_replace(base_, std::regex(key + "=\\S+"), key + "=" + name_);
    auto c = Connection::OpenConnectString(d, connect, 4);
    if (!c) {
      *why = c.error().Text();
      return false;
    }
    db_ = *c;
    return true;
  }

  ~TestStore() {
    db_.reset();
    if (!path_.empty()) {
      // The file, and the log and index a write-ahead-log store keeps beside it.
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix, ec);
    } else if (!base_.empty()) {
      if (auto admin = Connection::OpenConnectString(dialect_, base_, 1))
        (void)(*admin)->ExecOutsideTransaction("DROP DATABASE IF EXISTS " + name_);
    }
  }

  Connection& db() { return *db_; }
  std::shared_ptr<Connection> shared() { return db_; }
  // The sqlite3 file; empty for the server dialects.
  const std::filesystem::path& path() const { return path_; }

 private:
  Dialect dialect_ = Dialect::kSQLite;
  std::string name_;
  std::string base_;
  std::filesystem::path path_;
  std::shared_ptr<Connection> db_;
};

// A test fixture over one dialect with a fresh store; `Migrated()` applies
// every migration first.
class StoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    std::string why;
    bool configured = true;
    if (!store_.Open(GetParam(), &why, &configured)) {
      // A named server that cannot be reached fails the test; only an
      // unnamed one is skipped.
      if (configured) FAIL() << DialectName(GetParam()) << ": " << why;
      GTEST_SKIP() << DialectName(GetParam()) << ": " << why;
    }
  }

  void Migrate() {
    auto applied = MigrateUpFolder(store_.db(), MigrationsDir());
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  }

  // Runs fn in a transaction that is committed.
  template <class F>
  void InTx(F&& fn) {
    auto err = store_.db().Transaction([&](Tx& tx) {
      fn(tx);
      return base::Error();
    });
    ASSERT_FALSE(err) << err.Text();
  }

  Connection& db() { return store_.db(); }

  TestStore store_;
};

// The inserts on the store's database (PostgreSQL, MySQL/MariaDB) that wait
// for a row another transaction holds: a test that holds a row waits for
// this to see that the insert under test has reached it. PostgreSQL tells
// the wait itself; on MySQL/MariaDB it counts the INSERT statements running
// on the database, since InnoDB's tables of lock waits are refreshed only
// when they were not read for 0.1 s, so a test that reads them often would
// never see a change.
inline std::int64_t LockWaits(Connection& db) {
  std::int64_t n = 0;
  base::Error err = db.Transaction([&](Tx& tx) -> base::Error {
    const char* sql = tx.dialect() == Dialect::kPostgres
                          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                            "current_database() AND query LIKE 'INSERT%'"
                          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                            "COMMAND = 'Query' AND INFO LIKE 'INSERT%'";
    auto rows = tx.Query(sql, {}, 1);
    if (!rows) return rows.error();
    auto count = CellInt(rows->front()[0]);
    if (!count) return count.error();
    n = *count;
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  return n;
}

#define KQ_ALL_DIALECTS \
  ::testing::Values(::models::Dialect::kSQLite, ::models::Dialect::kPostgres, ::models::Dialect::kMySQL)

}  // namespace models::testing
