// The shard record of the cluster control API: one shard with its owners, as
// a cluster's meta node lists them on "/show-shards".
//
// Thread safety: plain records; distinct values may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrodb/services/meta/time.h"

namespace dravenite::meta::control {

using Time = kestrodb::services::meta::Time;

// A data node holding a copy of a shard. JSON: "id" (the node's ID as a
// decimal string) and "tcpAddr".
struct ShardOwner {
  std::uint64_t ID = 0;
  std::string TCPAddr;

  friend bool operator==(const ShardOwner&, const ShardOwner&) = default;
};

// JSON keys, in this order: "id" (decimal string), "database",
// "retention-policy", "replica-n" (a number: the replication factor),
// "shard-group-id" (decimal string), "start-time", "end-time",
// "expire-time", "truncated-at" (RFC 3339 texts) and "owners".
struct Shard {
  std::uint64_t ID = 0;
  std::string Database;
  std::string RetentionPolicy;
  std::int64_t ReplicaN = 0;
  std::uint64_t ShardGroupID = 0;
  Time StartTime;
  Time EndTime;
  Time ExpireTime;
  Time TruncatedAt;
  std::vector<ShardOwner> Owners;

  friend bool operator==(const Shard&, const Shard&) = default;
};

}  // namespace dravenite::meta::control
