/*
 * Validates the storage settings and binds each of them to its TOML key. The two steps are
 * independent: decoding a record does not run the validation, so a caller has to ask for it
 * separately.
 */
#include "kestrodb/tsdb/config.h"

#include <algorithm>

#include "kestrodb/tsdb/engine.h"

namespace kestrodb::tsdb {

base::Error Config::Validate() const {
  // Only emptiness is tested here; a path that does not exist on disk still passes.
  if (Dir.empty()) return base::Error::New("Data.Dir must be specified");
  if (WALDir.empty()) return base::Error::New("Data.WALDir must be specified");
  const std::vector<std::string> engines = RegisteredEngines();
  // The name must match exactly, including case. The list is fetched on every call, so an engine
  // has to be registered before validation runs.
  if (std::find(engines.begin(), engines.end(), Engine) == engines.end()) {
    return base::Error::New("unrecognized engine " + Engine);
  }
  return {};
}

const ::toml::Type* Config::TomlType() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe.
  static const ::toml::Type* t =
      ::toml::RecordBuilder<Config>("tsdb.Config")
          .Field<&Config::Dir>("Dir", "dir")
          .Field<&Config::Engine>("Engine", "engine")
          .Field<&Config::WALDir>("WALDir", "wal-dir")
          .Field<&Config::WALLoggingEnabled>("WALLoggingEnabled", "wal-logging-enabled")
          .Field<&Config::QueryLogEnabled>("QueryLogEnabled", "query-log-enabled")
          .Field<&Config::CacheMaxMemorySize>("CacheMaxMemorySize", "cache-max-memory-size")
          .Field<&Config::CacheSnapshotMemorySize>("CacheSnapshotMemorySize", "cache-snapshot-memory-size")
          .Field<&Config::CacheSnapshotWriteColdDuration>("CacheSnapshotWriteColdDuration",
                                                          "cache-snapshot-write-cold-duration")
          .Field<&Config::CompactFullWriteColdDuration>("CompactFullWriteColdDuration",
                                                        "compact-full-write-cold-duration")
          .Field<&Config::MaxPointsPerBlock>("MaxPointsPerBlock", "max-points-per-block")
          .Field<&Config::TraceLoggingEnabled>("TraceLoggingEnabled", "trace-logging-enabled")
          .Build();
  return t;
}

}  // namespace kestrodb::tsdb
