// The shard snapshot calls of the data nodes' TCP RPC: BackupShard streams a
// snapshot of one shard into a byte sink; RestoreShard uploads a shard's
// bytes from a byte source into a database and retention policy. Each call
// opens its own connection (DialRPC), makes exactly one try, and closes the
// connection when it ends. The shard bytes travel raw on the connection,
// outside any frame, through a small fixed buffer, so a shard of any size
// streams through.
//
// Errors carry the failing step: "dial service: …", "write mux header: …",
// "marshal binary: …" (a request frame), "unmarshal binary: …" (the reply
// frame), "create snapshot: <data node's text>", "write shard: …",
// "restore shard: <data node's text>". Nothing is logged or retried.
//
// Thread safety: calls share no state; any number may run at once. Each
// blocks its thread until done or until a time-out of RPCOptions fires.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "dravenite/rpc/conn.h"
#include "dravenite/tlv/stream.h"

namespace dravenite::rpc {

// Asks the data node at `addr` to snapshot shard `shard_id`, then copies the
// snapshot's bytes into `sink` until the data node closes the connection. A
// read or write failure of that copy is returned as is.
base::Error BackupShard(std::string_view addr, std::uint64_t shard_id, tlv::Writer& sink,
                        const RPCOptions& opts = {});

// Sends a restore request for `size` bytes, copies exactly `size` bytes from
// `source`, then reads the reply and returns the shard ID the data node
// reports. A source that ends early fails with "write shard: EOF" and no
// reply is read.
base::Result<std::uint64_t> RestoreShard(std::string_view addr, std::string_view database,
                                         std::string_view policy, std::uint64_t shard_id,
                                         std::uint64_t size, tlv::Reader& source,
                                         const RPCOptions& opts = {});

}  // namespace dravenite::rpc
