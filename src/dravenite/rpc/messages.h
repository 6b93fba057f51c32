// Request and reply records of the shard snapshot RPC, each converting
// itself to and from its protobuf message of the same name ("rpc.*").
//
// Encoding sets every field except a reply's Err, which is set (to the
// error's text) only when the record holds an error. Decoding takes every
// field from the message, empty or 0 when absent; a reply whose Err field is
// present, even with an empty text, decodes to an error with that text. A
// decoding failure (malformed bytes, a required field missing) is returned
// as is; decoding into a record that fails leaves it unchanged.
//
// Thread safety: plain values; the usual rules for concurrent access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravenite::rpc {

struct CreateShardSnapshotRequest {
  std::uint64_t ShardID = 0;

  base::Result<std::string> MarshalBinary() const;
  base::Error UnmarshalBinary(std::string_view bytes);
};

struct CreateShardSnapshotResponse {
  base::Error Err;   // the data node's failure; empty on success
  std::string Path;  // where the data node put the snapshot
  std::uint64_t Size = 0;

  base::Result<std::string> MarshalBinary() const;
  base::Error UnmarshalBinary(std::string_view bytes);
};

struct DownloadShardSnapshotRequest {
  std::uint64_t ShardID = 0;
  std::string Path;

  base::Result<std::string> MarshalBinary() const;
  base::Error UnmarshalBinary(std::string_view bytes);
};

struct RestoreShardRequest {
  std::string Database;
  std::string Policy;  // retention policy
  std::uint64_t ShardID = 0;
  std::uint64_t Size = 0;  // number of raw shard bytes following the request

  base::Result<std::string> MarshalBinary() const;
  base::Error UnmarshalBinary(std::string_view bytes);
};

struct RestoreShardResponse {
  base::Error Err;  // the data node's failure; empty on success
  std::uint64_t ShardID = 0;

  base::Result<std::string> MarshalBinary() const;
  base::Error UnmarshalBinary(std::string_view bytes);
};

// Frame type bytes of the requests the snapshot RPC sends.
inline constexpr std::uint8_t kDownloadShardSnapshotRequestType = 15;
inline constexpr std::uint8_t kCreateShardSnapshotRequestType = 23;
inline constexpr std::uint8_t kRestoreShardRequestType = 39;

}  // namespace dravenite::rpc
