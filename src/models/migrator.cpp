/*
 * Applies and reverts schema scripts, keeping the applied versions in the store itself. File names
 * and texts become a sorted list of migrations; the recorded versions are read once, and each
 * chosen script is translated for the store's dialect and run together with the statement that
 * adds or removes its version row. Both directions share these steps and differ in which scripts
 * they pick and in what order. Nothing else is kept between runs, so a run that stopped at a
 * failure is resumed by calling it again.
 */
#include "models/migrator.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "models/fizz/fizz.h"

namespace models {

namespace {

fizz::Dialect FizzDialect(Dialect d) {
  switch (d) {
    case Dialect::kSQLite:
      return fizz::Dialect::kSQLite;
    case Dialect::kPostgres:
      return fizz::Dialect::kPostgres;
    case Dialect::kMySQL:
      break;
  }
  return fizz::Dialect::kMySQL;
}

// What the scripts are translated for. On MySQL/MariaDB text compares
// exactly under a binary collation that does not pad (MariaDB's
// utf8mb4_nopad_bin, MySQL 8's utf8mb4_0900_bin), so that a unique index
// tells "a" from "a " too; a server that has neither gets utf8mb4_bin.
base::Result<fizz::Target> TargetOf(Connection& db) {
  fizz::Target t{FizzDialect(db.dialect())};
  if (db.dialect() != Dialect::kMySQL) return t;
  base::Error err = db.Transaction([&](Tx& tx) -> base::Error {
    auto rows = tx.Query(
        "SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME IN "
        "('utf8mb4_nopad_bin', 'utf8mb4_0900_bin') ORDER BY COLLATION_NAME DESC",
        {}, 1);
    if (!rows) return rows.error();
    // Descending order puts utf8mb4_nopad_bin first should both be listed; with no row the target
    // keeps its default collation.
    if (!rows->empty() && (*rows)[0][0]) t.exact_collation = *(*rows)[0][0];
    return {};
  });
  if (err) return base::Fail(err);
  return t;
}

base::Error EnsureTable(Connection& db) {
  return db.Transaction([&](Tx& tx) -> base::Error {
    std::string create = "CREATE TABLE IF NOT EXISTS schema_migration (version VARCHAR (14) NOT NULL)";
    if (db.dialect() == Dialect::kMySQL) create += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
    if (base::Error err = tx.Exec(create)) return err;
    return tx.Exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS schema_migration_version_idx ON schema_migration (version)");
  });
}

base::Result<std::vector<std::string>> Recorded(Connection& db) {
  std::vector<std::string> out;
  base::Error err = db.Transaction([&](Tx& tx) -> base::Error {
    auto rows = tx.Query("SELECT version FROM schema_migration ORDER BY version", {}, 1);
    if (!rows) return rows.error();
    for (const auto& r : *rows)
      if (r[0]) out.push_back(*r[0]);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

// Runs one script's statements and then `after` (recording or removing its
// version): in one transaction where the dialect's schema changes are
// transactional, else statement by statement with `after` last.
base::Error RunScript(Connection& db, const Migration& m, const std::vector<std::string>& statements,
                      const std::function<base::Error(Tx&)>& after) {
  auto label = fmt::format("migration {}_{}.{}", m.version, m.name, m.direction);
  base::Error err = db.Transaction([&](Tx& tx) -> base::Error {
    for (const auto& s : statements)
      if (base::Error e = tx.Exec(s)) return base::Error::Wrap(e, s);
    // Returning here ends the first transaction without touching the version row; `after` then
    // gets a transaction of its own below, and only if every statement succeeded. After a failure
    // the version stays as it was recorded, so a later run starts this script again from its first
    // statement.
    if (db.dialect() == Dialect::kMySQL) return {};
    return after(tx);
  });
  if (!err && db.dialect() == Dialect::kMySQL) err = db.Transaction(after);
  if (err) return base::Error::Wrap(err, label);
  return {};
}

}  // namespace

base::Result<std::vector<Migration>> ParseMigrations(const std::vector<MigrationFile>& files) {
  std::vector<Migration> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : files) {
    const std::string& n = f.name;
    std::string dir;
    std::string stem;
    // The suffixes are 8 and 10 characters long, and a name must be longer than its suffix.
    // 0001_create_users.up.fizz gives the stem 0001_create_users, split at the first underscore
    // into version 0001 and name create_users.
    if (n.size() > 8 && n.ends_with(".up.fizz")) {
      dir = "up";
      stem = n.substr(0, n.size() - 8);
    } else if (n.size() > 10 && n.ends_with(".down.fizz")) {
      dir = "down";
      stem = n.substr(0, n.size() - 10);
    } else {
      continue;
    }
    auto us = stem.find('_');
    if (us == std::string::npos || us == 0) continue;
    std::string version = stem.substr(0, us);
    // At most 14 digits, the width of the version column.
    if (!std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        version.size() > 14)
      continue;
    // The up and down scripts of one version belong together, so the direction is part of the key.
    if (!seen.insert({version, dir}).second)
      return base::Fail(fmt::format("duplicate {} migration for version {}", dir, version));
    out.push_back({version, stem.substr(us + 1), dir, f.text});
  }
  std::stable_sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) {
    // Versions compare as numbers: a longer run of digits is a later version.
    auto strip = [](const std::string& v) {
      auto p = v.find_first_not_of('0');
      return p == std::string::npos ? std::string() : v.substr(p);
    };
    // 0009 becomes 9 and 0010 becomes 10: the shorter comes first, where comparing the stripped
    // texts alone would put 10 before 9. Equal lengths compare correctly as text, and a version of
    // zeros alone becomes empty and sorts before the others.
    std::string x = strip(a.version), y = strip(b.version);
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  });
  return out;
}

base::Result<std::vector<MigrationFile>> ReadMigrationFolder(const std::filesystem::path& folder) {
  std::vector<MigrationFile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return base::Fail(fmt::format("open {}: {}", folder.string(), ec.message()));
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    // Binary mode keeps the bytes as stored, without line-end conversion on Windows.
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) return base::Fail(fmt::format("open {}: cannot read", entry.path().string()));
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back({entry.path().filename().string(), ss.str()});
  }
  return out;
}

base::Result<std::vector<std::string>> AppliedVersions(Connection& db) {
  // The query in Recorded needs the table, so it is created first; even a mere listing may thus
  // write to the store.
  if (base::Error err = EnsureTable(db)) return base::Fail(err);
  return Recorded(db);
}

base::Result<std::vector<std::string>> MigrateUp(Connection& db, const std::vector<MigrationFile>& files) {
  // Parsing comes before any access to the store, so duplicate scripts fail the run with nothing
  // changed.
  auto migrations = ParseMigrations(files);
  if (!migrations) return base::Fail(migrations.error());
  auto applied = AppliedVersions(db);
  if (!applied) return base::Fail(applied.error());
  auto target = TargetOf(db);
  if (!target) return base::Fail(target.error());
  std::set<std::string> done(applied->begin(), applied->end());
  std::vector<std::string> now;
  for (const auto& m : *migrations) {
    if (m.direction != "up" || done.contains(m.version)) continue;
    // Translated only when its turn comes: an error here leaves the earlier scripts applied and
    // recorded, and the next run passes over them.
    auto statements = fizz::Translate(m.text, *target);
    if (!statements)
      return base::Fail(base::Error::Wrap(statements.error(), fmt::format("migration {}_{}.up", m.version, m.name)));
    base::Error err = RunScript(db, m, *statements, [&](Tx& tx) {
      return tx.Exec("INSERT INTO schema_migration (version) VALUES (?)", {m.version});
    });
    if (err) return base::Fail(err);
    done.insert(m.version);
    now.push_back(m.version);
  }
  return now;
}

base::Result<std::vector<std::string>> MigrateUpFolder(Connection& db, const std::filesystem::path& folder) {
  auto files = ReadMigrationFolder(folder);
  if (!files) return base::Fail(files.error());
  return MigrateUp(db, *files);
}

base::Result<std::vector<std::string>> MigrateDown(Connection& db, const std::vector<MigrationFile>& files,
                                                   int steps) {
  auto migrations = ParseMigrations(files);
  if (!migrations) return base::Fail(migrations.error());
  auto applied = AppliedVersions(db);
  if (!applied) return base::Fail(applied.error());
  auto target = TargetOf(db);
  if (!target) return base::Fail(target.error());
  std::vector<std::string> reverted;
  // With 0001, 0002 and 0003 recorded and steps 2, 0003 is reverted and then 0002. Zero or less
  // reverts nothing, and a count above the number recorded ends with the list.
  for (auto it = applied->rbegin(); it != applied->rend() && steps > 0; ++it, --steps) {
    const std::string& version = *it;
    auto m = std::find_if(migrations->begin(), migrations->end(), [&](const Migration& x) {
      return x.version == version && x.direction == "down";
    });
    // Checked before anything of this version is run; versions reverted earlier in the loop stay
    // reverted.
    if (m == migrations->end()) return base::Fail(fmt::format("no down migration for version {}", version));
    auto statements = fizz::Translate(m->text, *target);
    if (!statements)
      return base::Fail(base::Error::Wrap(statements.error(), fmt::format("migration {}_{}.down", m->version, m->name)));
    base::Error err = RunScript(db, *m, *statements, [&](Tx& tx) {
      return tx.Exec("DELETE FROM schema_migration WHERE version = ?", {version});
    });
    if (err) return base::Fail(err);
    reverted.push_back(version);
  }
  return reverted;
}

}  // namespace models
