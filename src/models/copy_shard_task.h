// A shard-copy task as a row of copy_shard_tasks. The job behaviour of the
// task (start, status, finish, stop) lives beside it in the job code; this
// header holds the record and its mapping.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/mapper.h"

namespace models {

class ShardManager;  // the cluster operations a task needs

struct CopyShardTask {
  std::int64_t ID = 0;
  std::string Source;          // TCP address of the data node holding the shard
  std::string Dest;            // TCP address of the data node receiving it
  std::uint64_t ShardID = 0;   // stored as its signed bit pattern
  int State = 0;               // job state number, stored as decimal text
  bool TrueCopy = false;       // not stored
  std::shared_ptr<ShardManager> Client;  // not stored
  Time CreatedAt{};
  Time UpdatedAt{};

  static std::string_view TableName() { return "copy_shard_tasks"; }
  static const std::vector<Field<CopyShardTask>>& Fields();
};

}  // namespace models
