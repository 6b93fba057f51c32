// Decoding a "meta.Data" message straight from its bytes into the records,
// without building the protobuf messages first.
//
// It handles the messages the meta nodes send: every field in its declared
// wire form, unknown fields skipped. Anything else (malformed bytes, a missing
// required field, groups, a packed owner list, the node lists the database
// meta data never carries) makes it give up, and the caller decodes the same
// bytes with the protobuf library, which gives the result or the error for
// them. When it succeeds, the result equals what the library's decoding and
// Unmarshal would give.
//
// Thread safety: a pure function over caller-owned values.
#pragma once

#include <string_view>

#include "base/stop_check.h"
#include "kestrodb/services/meta/data.h"

namespace kestrodb::services::meta {

// Decodes `bytes` into `out`, which must be a freshly made Data. Returns false
// when it gives up; `out` is then in an unspecified state. It also gives up
// when `stop` (when given) says so, ticked once for every record and number
// of a list.
bool DecodeDataFromWire(std::string_view bytes, Data* out, base::StopCheck* stop = nullptr);

}  // namespace kestrodb::services::meta
