// The migration runner: brings the store's schema up to date from the
// migration scripts ("<version>_<name>.up.fizz" / ".down.fizz").
//
// Up scripts are applied in version order, each once; applied versions are
// recorded in the table `schema_migration` (created when missing). On sqlite3
// and postgres a script and its version row commit together in one
// transaction; on mysql, where schema changes commit by themselves, the
// version row is written only after the whole script succeeded. The first
// failing script stops the run and names itself in the error.
//
// The runner takes the scripts as (file name, text) pairs or a folder, so it
// does not care where they come from (the asset archive's migrations box is
// unpacked to a folder by the migrate command).
//
// Thread safety: one run at a time per store; the functions themselves keep
// no state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/connection.h"

namespace models {

struct MigrationFile {
  std::string name;  // file name, e.g. "0001_create_users.up.fizz"
  std::string text;
};

struct Migration {
  std::string version;    // "0001"
  std::string name;       // "create_users"
  std::string direction;  // "up" or "down"
  std::string text;
};

// Picks the migration scripts out of the files (other names are passed over)
// and sorts them by version. Two scripts of the same version and direction
// are an error.
base::Result<std::vector<Migration>> ParseMigrations(const std::vector<MigrationFile>& files);

// Reads every regular file of the folder (not its subfolders).
base::Result<std::vector<MigrationFile>> ReadMigrationFolder(const std::filesystem::path& folder);

// Applies the up scripts not yet recorded; returns the versions applied now.
base::Result<std::vector<std::string>> MigrateUp(Connection& db, const std::vector<MigrationFile>& files);
base::Result<std::vector<std::string>> MigrateUpFolder(Connection& db, const std::filesystem::path& folder);

// Reverts the `steps` most recently applied versions with their down scripts,
// newest first; returns the versions reverted. The console never calls it.
base::Result<std::vector<std::string>> MigrateDown(Connection& db, const std::vector<MigrationFile>& files,
                                                   int steps);

// The versions recorded in `schema_migration`, ascending (empty when the
// table does not exist yet).
base::Result<std::vector<std::string>> AppliedVersions(Connection& db);

}  // namespace models
