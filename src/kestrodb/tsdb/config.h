// Config: the storage configuration of a data node (the `data` section of
// the database's configuration file), with its validation.
//
// The record declares its TOML keys to the codec; it has no defaults, and
// the console's own configuration has no section for it.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "kestrodb/toml/duration.h"
#include "toml/type.h"

namespace kestrodb::tsdb {

struct Config {
  std::string Dir;                      // "dir": data folder
  std::string Engine;                   // "engine": storage engine format name
  std::string WALDir;                   // "wal-dir": write-ahead log folder
  bool WALLoggingEnabled = false;       // "wal-logging-enabled"
  bool QueryLogEnabled = false;         // "query-log-enabled"
  std::uint64_t CacheMaxMemorySize = 0;       // "cache-max-memory-size"
  std::uint64_t CacheSnapshotMemorySize = 0;  // "cache-snapshot-memory-size"
  kestrodb::toml::Duration CacheSnapshotWriteColdDuration;  // "cache-snapshot-write-cold-duration"
  kestrodb::toml::Duration CompactFullWriteColdDuration;    // "compact-full-write-cold-duration"
  long long MaxPointsPerBlock = 0;      // "max-points-per-block"
  bool TraceLoggingEnabled = false;     // "trace-logging-enabled"

  // The first problem, in this order: "Data.Dir must be specified",
  // "Data.WALDir must be specified", "unrecognized engine <Engine>" for an
  // engine that is not among RegisteredEngines().
  base::Error Validate() const;

  static const ::toml::Type* TomlType();
};

}  // namespace kestrodb::tsdb
