// One running shard copy as a cluster's meta node reports it on
// "/copy-shard-status".
//
// Thread safety: a plain record; distinct values may be used from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "kestrodb/services/meta/time.h"

namespace dravenite::meta::control {

// JSON keys are the field names themselves ("Source", "Dest", "Database",
// "Policy", "ShardID", "TotalSize", "CurrentSize", "StartedAt"); the numbers
// are plain JSON numbers and StartedAt is an RFC 3339 text.
struct CopyShardStatus {
  std::string Source;  // TCP address of the node copied from
  std::string Dest;    // TCP address of the node copied to
  std::string Database;
  std::string Policy;  // retention policy
  std::uint64_t ShardID = 0;
  std::uint64_t TotalSize = 0;    // bytes to copy
  std::uint64_t CurrentSize = 0;  // bytes copied so far
  kestrodb::services::meta::Time StartedAt;

  friend bool operator==(const CopyShardStatus&, const CopyShardStatus&) = default;
};

}  // namespace dravenite::meta::control
