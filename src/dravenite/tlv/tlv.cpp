/*
 * Reads and writes the type byte and the length-prefixed value of a frame as separate steps, which
 * a caller must run in that order on one stream. Reads go through ReadFull, and a failure is
 * wrapped with the name of its step. ReadLV settles the length before it asks for any value byte,
 * while WriteLV sends whatever it is given.
 */
#include "dravenite/tlv/tlv.h"

#include <algorithm>

#include <fmt/format.h>

namespace dravenite::tlv {
namespace {

// Value bytes are read in steps of at most this many, growing the buffer as
// they arrive.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

base::Result<std::uint8_t> ReadType(Reader& r) {
  char b = 0;
  if (base::Error err = ReadFull(r, &b, 1)) return std::unexpected(base::Error::Wrap(err, "read message type"));
  return static_cast<std::uint8_t>(b);
}

base::Result<std::string> ReadLV(Reader& r, std::int64_t max_size) {
  unsigned char raw[8];
  if (base::Error err = ReadFull(r, reinterpret_cast<char*>(raw), sizeof raw)) {
    return std::unexpected(base::Error::Wrap(err, "read message size"));
  }
  std::uint64_t u = 0;
  // The first byte ends up highest: a length ending in 01 02 gives 1 * 256 + 2 = 258.
  for (unsigned char c : raw) u = (u << 8) | c;
  const auto size = static_cast<std::int64_t>(u);
  const std::int64_t limit = std::min(max_size, kMaxMessageSize);
  // Tested before the limit: a negative size is below any positive limit and would turn into a
  // huge count when cast to size_t.
  if (size < 0) return base::Fail(fmt::format("invalid message size: {}", size));
  if (size >= limit) return base::Fail(fmt::format("max message size of {} exceeded: {}", limit, size));

  const auto want = static_cast<std::size_t>(size);
  std::string value;
  value.reserve(std::min(want, kReadChunk));
  while (value.size() < want) {
    const std::size_t have = value.size();
    const std::size_t step = std::min(want - have, kReadChunk);
    value.resize(have + step);
    if (base::Error err = ReadFull(r, value.data() + have, step)) {
      // The frame ended early even when this chunk got no byte at all.
      if (err == ErrEOF && have > 0) err = ErrUnexpectedEOF;
      return std::unexpected(base::Error::Wrap(err, "read message value"));
    }
  }
  return value;
}

base::Error WriteType(Writer& w, std::uint8_t type) {
  const char b = static_cast<char>(type);
  return base::Error::Wrap(w.Write(std::string_view(&b, 1)), "write message type");
}

base::Error WriteLV(Writer& w, std::string_view value) {
  const auto size = static_cast<std::uint64_t>(value.size());
  char raw[8];
  // i = 0 shifts by 56 and i = 7 by 0, so the highest byte goes first.
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>((size >> (56 - 8 * i)) & 0xff);
  if (base::Error err = w.Write(std::string_view(raw, sizeof raw))) {
    return base::Error::Wrap(err, "write message size");
  }
  return base::Error::Wrap(w.Write(value), "write message value");
}

}  // namespace dravenite::tlv
