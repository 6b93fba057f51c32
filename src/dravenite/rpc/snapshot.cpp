/*
 * Runs each call as a fixed sequence on one connection, where the order of frames and raw bytes is
 * the protocol itself. A backup sends the create request, takes the path from its reply into the
 * download request, and then copies until the stream ends. A restore announces the size in its
 * request, because the raw bytes that follow have no end mark, and reads the reply only after
 * sending them all. The first failing step ends either call.
 */
#include "dravenite/rpc/snapshot.h"

#include <algorithm>
#include <array>
#include <string>

#include "dravenite/rpc/messages.h"
#include "dravenite/tlv/tlv.h"

namespace dravenite::rpc {
namespace {

// Size of the stack buffer in both copy loops, and so the most bytes a single read or write of
// shard data moves.
constexpr std::size_t kCopyBuffer = 32 * 1024;

// Copies everything `src` yields into `dst` until `src` ends; errors of
// either side unchanged.
base::Error CopyAll(tlv::Reader& src, tlv::Writer& dst) {
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    base::Result<std::size_t> n = src.Read(buf.data(), buf.size());
    // The end of the source is the success exit here, whereas CopyN hands the same ErrEOF back as
    // a failure.
    if (!n) return n.error() == tlv::ErrEOF ? base::Error() : n.error();
    if (base::Error err = dst.Write(std::string_view(buf.data(), *n))) return err;
  }
}

// Copies exactly `n` bytes; a source that ends early gives ErrEOF.
base::Error CopyN(tlv::Reader& src, tlv::Writer& dst, std::uint64_t n) {
  std::array<char, kCopyBuffer> buf;
  while (n > 0) {
    // The minimum is taken in 64 bits before narrowing, so a large n is never truncated on the way
    // to size_t.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    base::Result<std::size_t> got = src.Read(buf.data(), want);
    if (!got) return got.error();
    // A count of 0 would loop without progress, and one above want could reach past the buffer or
    // make the unsigned n wrap around.
    if (*got == 0 || *got > want) return base::Error::New("source returned an invalid count");
    if (base::Error err = dst.Write(std::string_view(buf.data(), *got))) return err;
    n -= *got;
  }
  return {};
}

}  // namespace

base::Error BackupShard(std::string_view addr, std::uint64_t shard_id, tlv::Writer& sink, const RPCOptions& opts) {
  base::Result<std::unique_ptr<Conn>> conn = DialRPC(addr, opts);
  if (!conn) return conn.error();

  CreateShardSnapshotRequest create{.ShardID = shard_id};
  if (base::Error err = tlv::EncodeTLV(**conn, kCreateShardSnapshotRequestType, create)) {
    return base::Error::Wrap(err, "marshal binary");
  }

  CreateShardSnapshotResponse created;
  // The reply's type byte is not compared with anything; only a failed decode stops the call here.
  if (auto type = tlv::DecodeTLV(**conn, created, opts.max_reply_size); !type) {
    return base::Error::Wrap(type.error(), "unmarshal binary");
  }
  // A decoded reply can still report a failure, so this check must come before its path is used.
  if (created.Err) return base::Error::Wrap(created.Err, "create snapshot");

  DownloadShardSnapshotRequest download{.ShardID = shard_id, .Path = created.Path};
  if (base::Error err = tlv::EncodeTLV(**conn, kDownloadShardSnapshotRequestType, download)) {
    return base::Error::Wrap(err, "marshal binary");
  }
  return CopyAll(**conn, sink);
}

base::Result<std::uint64_t> RestoreShard(std::string_view addr, std::string_view database, std::string_view policy,
                                         std::uint64_t shard_id, std::uint64_t size, tlv::Reader& source,
                                         const RPCOptions& opts) {
  base::Result<std::unique_ptr<Conn>> conn = DialRPC(addr, opts);
  if (!conn) return std::unexpected(conn.error());

  RestoreShardRequest req{
      .Database = std::string(database), .Policy = std::string(policy), .ShardID = shard_id, .Size = size};
  if (base::Error err = tlv::EncodeTLV(**conn, kRestoreShardRequestType, req)) {
    return std::unexpected(base::Error::Wrap(err, "marshal binary"));
  }
  if (base::Error err = CopyN(source, **conn, size)) {
    return std::unexpected(base::Error::Wrap(err, "write shard"));
  }

  RestoreShardResponse resp;
  if (auto type = tlv::DecodeTLV(**conn, resp, opts.max_reply_size); !type) {
    return std::unexpected(base::Error::Wrap(type.error(), "unmarshal binary"));
  }
  if (resp.Err) return std::unexpected(base::Error::Wrap(resp.Err, "restore shard"));
  // The ID is the one in the reply, which may differ from shard_id.
  return resp.ShardID;
}

}  // namespace dravenite::rpc
