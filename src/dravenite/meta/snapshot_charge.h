// What a meta data snapshot costs in memory, reckoned from its bytes before
// it is decoded: the room the reply budget is charged with while the client
// decodes it and while the decoded record is cached (see Client).
//
// The bytes are walked once without allocating: every message, string and
// repeated number of the snapshot's schema (the cluster lists and the
// embedded database meta data), every field the schema does not name and
// every nested message that does not read is counted, each at the most its
// kind can take. Decoding takes: the reply, the decoder's messages, and the
// records being filled; the decoded record keeps only the last. Both figures
// are upper bounds for any bytes, whatever kind of entry they hold, and grow
// with the entries rather than with the bytes alone: many small entries
// weigh more per byte than a few large ones.
//
// Thread safety: pure functions over caller-owned bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravenite::meta {

struct SnapshotCharge {
  std::size_t decoding = 0;  // the reply, the decoder's messages and the record
  std::size_t kept = 0;      // the decoded record
};

SnapshotCharge ChargeSnapshot(std::string_view snapshot);

// The two halves of ChargeSnapshot.
std::size_t SnapshotDecodingBytes(std::string_view snapshot);
std::size_t SnapshotKeptBytes(std::string_view snapshot);

}  // namespace dravenite::meta
