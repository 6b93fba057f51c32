/*
 * Answers database lookups from the cached snapshot and sends changes to the meta nodes as
 * protobuf commands. A change goes through retryUntilExec, which reports success only once the
 * cache has reached the command's index, so the lookup after a create reads a cache at least that
 * new.
 */
#include "dravenite/meta/client.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/errors.h"

namespace dravenite::meta {

namespace kmeta = kestrodb::services::meta;

std::shared_ptr<const kmeta::List<kmeta::DatabaseInfo>> Client::Databases() const {
  auto snap = Snapshot();
  // Shares the snapshot: the list stays valid while the caller holds it.
  return std::shared_ptr<const kmeta::List<kmeta::DatabaseInfo>>(snap, &snap->Databases);
}

std::optional<kmeta::DatabaseInfo> Client::Database(std::string_view name) const {
  auto snap = Snapshot();
  for (const auto& db : snap->Databases) {
    if (db.Name == name) return db;
  }
  return std::nullopt;
}

base::Result<std::optional<kmeta::DatabaseInfo>> Client::CreateDatabase(std::string_view name) {
  // A name already in the cache is answered from there, and no command is sent.
  if (auto db = Database(name)) return db;
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateDatabaseCommand);
  cmd.MutableExtension(dinternal::CreateDatabaseCommand::command)->set_name(std::string(name));
  if (auto err = retryUntilExec(cmd)) return base::Fail(err);
  // Can be empty without an error, if the database is dropped again before this read.
  return Database(name);
}

base::Result<std::optional<kmeta::DatabaseInfo>> Client::CreateDatabaseWithRetentionPolicy(
    std::string_view name, const kmeta::RetentionPolicyInfo& spec) {
  // Zero is exempt from the minimum.
  if (spec.Duration != 0 && spec.Duration < kmeta::kMinRetentionPolicyDuration)
    return base::Fail(kmeta::ErrRetentionPolicyDurationTooLow);
  if (auto db = Database(name)) {
    // Only replica count and duration are compared: a difference in either is a conflict. A
    // database that lacks the policy goes on to the command.
    if (const auto* rp = db->RetentionPolicy(spec.Name)) {
      if (rp->ReplicaN == spec.ReplicaN && rp->Duration == spec.Duration) return db;
      return base::Fail(kmeta::ErrRetentionPolicyConflict);
    }
  }
  auto bytes = spec.MarshalBinary();
  if (!bytes) return base::Fail(bytes.error());
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateDatabaseCommand);
  auto* c = cmd.MutableExtension(dinternal::CreateDatabaseCommand::command);
  c->set_name(std::string(name));
  c->set_retentionpolicy(*bytes);
  if (auto err = retryUntilExec(cmd)) return base::Fail(err);
  return Database(name);
}

base::Error Client::DropDatabase(std::string_view name) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DropDatabaseCommand);
  cmd.MutableExtension(dinternal::DropDatabaseCommand::command)->set_name(std::string(name));
  return retryUntilExec(cmd);
}

}  // namespace dravenite::meta
