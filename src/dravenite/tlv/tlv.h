// Type-length-value framing of the data nodes' TCP RPC. A frame is one type
// byte, the value's length as a signed 64-bit big-endian number, then the
// value bytes (one encoded message).
//
// Readers refuse a length of kMaxMessageSize or more, and a negative one,
// before reading any value byte. The value buffer grows only as bytes
// arrive, so a peer that announces a large frame and sends little costs
// little memory. Writers do not test the length.
//
// Records are any type with
//   base::Result<std::string> MarshalBinary() const;   // for encoding
//   base::Error UnmarshalBinary(std::string_view);      // for decoding
// whose errors are passed on unchanged.
//
// Thread safety: free functions over caller-owned streams; a stream must not
// be used by two framing calls at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dravenite/tlv/stream.h"

namespace dravenite::tlv {

// Frames of this many value bytes or more are refused.
inline constexpr std::int64_t kMaxMessageSize = std::int64_t{1} << 30;

template <typename T>
concept BinaryMarshaler = requires(const T& t) {
  { t.MarshalBinary() } -> std::same_as<base::Result<std::string>>;
};

template <typename T>
concept BinaryUnmarshaler = requires(T& t, std::string_view b) {
  { t.UnmarshalBinary(b) } -> std::same_as<base::Error>;
};

// Reads the type byte. Failure: "read message type: <cause>".
base::Result<std::uint8_t> ReadType(Reader& r);

// Reads the length and the value bytes. Failures: "read message size:
// <cause>", "max message size of 1073741824 exceeded: <n>", "invalid message
// size: <n>" (a negative length), "read message value: <cause>".
// `max_size` may lower the limit for callers expecting small frames; a value
// above kMaxMessageSize is taken as kMaxMessageSize.
base::Result<std::string> ReadLV(Reader& r, std::int64_t max_size = kMaxMessageSize);

// Writes the type byte. Failure: "write message type: <cause>".
base::Error WriteType(Writer& w, std::uint8_t type);

// Writes the length, then the value, as two writes. Failures: "write message
// size: <cause>", "write message value: <cause>".
base::Error WriteLV(Writer& w, std::string_view value);

// Encodes `rec` (its error unchanged, nothing written), then writes length
// and value.
template <BinaryMarshaler T>
base::Error EncodeLV(Writer& w, const T& rec) {
  base::Result<std::string> bytes = rec.MarshalBinary();
  if (!bytes) return bytes.error();
  return WriteLV(w, *bytes);
}

// Writes a whole frame; stops at the first failure.
template <BinaryMarshaler T>
base::Error EncodeTLV(Writer& w, std::uint8_t type, const T& rec) {
  if (base::Error err = WriteType(w, type)) return err;
  return EncodeLV(w, rec);
}

// Reads length and value, then decodes them into `rec` (its error
// unchanged).
template <BinaryUnmarshaler T>
base::Error DecodeLV(Reader& r, T& rec, std::int64_t max_size = kMaxMessageSize) {
  base::Result<std::string> bytes = ReadLV(r, max_size);
  if (!bytes) return bytes.error();
  return rec.UnmarshalBinary(*bytes);
}

// Reads a whole frame into `rec` and returns its type byte (any value); on
// failure the error, and no type.
template <BinaryUnmarshaler T>
base::Result<std::uint8_t> DecodeTLV(Reader& r, T& rec, std::int64_t max_size = kMaxMessageSize) {
  base::Result<std::uint8_t> type = ReadType(r);
  if (!type) return type;
  if (base::Error err = DecodeLV(r, rec, max_size)) return std::unexpected(err);
  return *type;
}

}  // namespace dravenite::tlv
