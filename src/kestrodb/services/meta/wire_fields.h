// Reading the fields of a protobuf message straight from its bytes, without
// allocating: the tag of each field and its value (a varint's number or a
// length-delimited field's bytes, which stay in the caller's buffer).
//
// Used by the direct decoder of the meta data (DecodeDataFromWire) and by
// the walk that reckons a snapshot's decoding charge before it is decoded
// (dravenite::meta::ChargeSnapshot).
//
// Thread safety: pure functions over caller-owned bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrodb::services::meta::wire {

enum Type : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// One field as it stands on the wire: a varint's value or a length-delimited
// field's bytes (fixed-width fields and group tags are skipped and carry
// nothing).
struct Field {
  std::uint32_t number;
  std::uint32_t wire;
  std::uint64_t varint;
  std::string_view bytes;
};

// Reads a varint of at most `max` bytes; bits beyond 64 are dropped, as the
// library does.
inline bool ReadVarint(const char*& p, const char* end, std::uint64_t& out, int max = 10) {
  std::uint64_t v = 0;
  for (int i = 0; i < max && p < end; ++i) {
    const auto byte = static_cast<std::uint8_t>(*p++);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}

// Calls fn(field) for each field of the message, in order. False when the
// bytes are malformed or fn returns false. A group's start and end tags are
// malformed too, unless `kGroupTags`: then each is handed to fn as a field
// of its own, and the group's fields follow as fields of this message.
template <bool kGroupTags = false, class Fn>
inline bool ForEachField(std::string_view msg, Fn&& fn) {
  const char* p = msg.data();
  const char* const end = p + msg.size();
  while (p < end) {
    std::uint64_t tag;
    if (!ReadVarint(p, end, tag, 5) || tag > 0xffffffffu) return false;
    Field f{static_cast<std::uint32_t>(tag >> 3), static_cast<std::uint32_t>(tag & 7), 0, {}};
    if (f.number == 0) return false;
    switch (f.wire) {
      case kVarint:
        if (!ReadVarint(p, end, f.varint)) return false;
        break;
      case kFixed64:
        if (end - p < 8) return false;
        p += 8;
        break;
      case kFixed32:
        if (end - p < 4) return false;
        p += 4;
        break;
      case kBytes: {
        std::uint64_t len;
        if (!ReadVarint(p, end, len, 5) || len > 0x7fffffffu || len > static_cast<std::uint64_t>(end - p)) {
          return false;
        }
        f.bytes = std::string_view(p, static_cast<std::size_t>(len));
        p += len;
        break;
      }
      case kStartGroup:
      case kEndGroup:
        if (!kGroupTags) return false;
        break;
      default:
        return false;
    }
    if (!fn(f)) return false;
  }
  return true;
}

}  // namespace kestrodb::services::meta::wire
