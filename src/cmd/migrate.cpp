/*
 * Applies the database migrations by unpacking them from their box into a fresh temporary folder
 * and handing that folder to the migrator. Ownership of the folder passes from unpackMigrations to
 * runMigrations with the returned path, and a RemoveOnExit in each removes it if that function
 * ends while owning it. The store connection must be open before this runs, which is why Execute
 * calls ConfigCheck first.
 */
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"
#include "boxes/box.h"
#include "cmd/cmd.h"
#include "models/connection.h"
#include "models/migrator.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// Removes the folder when the command ends, whichever way it ends.
struct RemoveOnExit {
  // Empty means there is nothing to remove; clearing it gives the folder up to another owner.
  std::string dir;
  ~RemoveOnExit() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

base::Result<std::string> unpackMigrations() {
  // The system's temporary folder: $TMPDIR when set, else /tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path tmp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string tmpl = (tmp / "kestro-quillomere-migrationsXXXXXX").string();
  // mkdtemp puts the real name into tmpl, so the guard below must be made after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(fmt::format("Unable to create temp directory: mkdtemp {}: {}", tmpl,
                                  std::error_code(errno, std::generic_category()).message()));
  }
  RemoveOnExit cleanup{tmpl};
  const fs::path dir = tmpl;
  boxes::Box box = boxes::Migrations();
  base::Error err = box.Walk("", [&](std::string_view path, const boxes::FileInfo& info,
                                     const base::Error& walk_err) -> base::Error {
    if (walk_err) return walk_err;
    if (info.is_dir) return {};
    auto bytes = box.FindString(path);
    if (!bytes) return bytes.error();
    // Joining an absolute path would drop dir altogether; relative_path turns "/a/b.sql" into
    // "a/b.sql", which stays under dir.
    fs::path target = dir / fs::path(std::string(path)).relative_path();
    std::error_code mkdir_ec;
    // A failure here is not reported at once: the file then cannot be opened, and the message
    // below gives this reason.
    fs::create_directories(target.parent_path(), mkdir_ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes the buffer, so a late write error shows in the check that follows.
    out.close();
    if (!out) {
      return base::Error::New(fmt::format("Failed to write migration to disk: write {}: {}", target.string(),
                                          mkdir_ec ? mkdir_ec.message() : "cannot write the file"));
    }
    return {};
  });
  if (err) {
    // The prefix tells a failed write from other errors, so it must match the text built in the
    // callback.
    if (err.Text().starts_with("Failed to write migration to disk: ")) return base::Fail(err);
    return base::Fail(fmt::format("Failed to unpack migrations:  {}", err.Text()));
  }
  cleanup.dir.clear();  // the caller removes it
  return tmpl;
}

int runMigrations(const Args&) {
  // The store's database was created by the configuration check when it did
  // not open as it was (loading opens the store connection).
  auto dir = unpackMigrations();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().Text().c_str());
    return 1;
  }
  RemoveOnExit cleanup{*dir};
  auto applied = models::MigrateUpFolder(*models::DB, *dir);
  if (!applied) {
    base::Std().Printf("Migration failed: {}", applied.error().Text());
    return 1;
  }
  if (applied->empty()) {
    base::Std().Print("No migrations to apply: the store's schema is up to date");
  } else {
    std::string versions;
    for (const auto& v : *applied) versions += (versions.empty() ? "" : ", ") + v;
    base::Std().Printf("Applied {} migrations: {}", applied->size(), versions);
  }
  return 0;
}

}  // namespace cmd
