#include "dravenite/tlv/tlv.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dravenite::tlv {
namespace {

using namespace std::string_literals;

// Hands out `data` at most `chunk` bytes per read, then ErrEOF; counts the
// bytes taken and the largest request.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    largest_request = std::max(largest_request, n);
    if (pos_ == data_.size()) return std::unexpected(ErrEOF);
    const std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  std::size_t consumed() const { return pos_; }
  std::size_t largest_request = 0;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Records every write; fails the write numbered `fail_at` (1-based) with
// `failure`.
class RecordingWriter : public Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    if (++count == fail_at) return failure;
    writes.emplace_back(bytes);
    return {};
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  int count = 0;
  int fail_at = 0;
  base::Error failure = base::Error::New("broken pipe");
  std::vector<std::string> writes;
};

// A record whose encoding is its text and whose decoding keeps the bytes;
// either can be made to fail.
struct Blob {
  std::string bytes;
  base::Error marshal_err;
  base::Error unmarshal_err;
  base::Result<std::string> MarshalBinary() const {
    if (marshal_err) return std::unexpected(marshal_err);
    return bytes;
  }
  base::Error UnmarshalBinary(std::string_view b) {
    if (unmarshal_err) return unmarshal_err;
    bytes = std::string(b);
    return {};
  }
};

Blob WithBytes(std::string bytes) {
  Blob b;
  b.bytes = std::move(bytes);
  return b;
}

Blob FailingEncode(base::Error err) {
  Blob b;
  b.marshal_err = std::move(err);
  return b;
}

std::string BigEndian(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

TEST(TLV, WritesTypeLengthAndValueAsThreeWritesAndReadsThemBack) {
  RecordingWriter w;
  ASSERT_FALSE(EncodeTLV(w, 23, WithBytes("\x08\x2a"s)));
  ASSERT_EQ(w.writes.size(), 3u);
  EXPECT_EQ(w.writes[0], "\x17"s);
  EXPECT_EQ(w.writes[1], BigEndian(2));
  EXPECT_EQ(w.writes[2], "\x08\x2a"s);

  // Read back one byte at a time: short reads must be filled up.
  StringReader r(w.All(), 1);
  Blob got;
  base::Result<std::uint8_t> type = DecodeTLV(r, got);
  ASSERT_TRUE(type) << type.error().Text();
  EXPECT_EQ(*type, 23);
  EXPECT_EQ(got.bytes, "\x08\x2a"s);
  EXPECT_EQ(r.consumed(), 11u);
}

TEST(TLV, EmptyValueAndTypeBytesAboveSignedRange) {
  RecordingWriter w;
  ASSERT_FALSE(EncodeTLV(w, 0xff, Blob{}));
  EXPECT_EQ(w.All(), "\xff"s + BigEndian(0));
  StringReader r(w.All());
  Blob got = WithBytes("stale");
  base::Result<std::uint8_t> type = DecodeTLV(r, got);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, 0xff);
  EXPECT_EQ(got.bytes, "");
}

TEST(TLV, LargeValueIsReadWhole) {
  std::string value(200 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 31);
  StringReader r(BigEndian(value.size()) + value, 7000);
  base::Result<std::string> got = ReadLV(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, value);
}

TEST(TLV, ReadFailures) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
    std::size_t consumed;  // bytes taken from the stream before failing
  };
  const Case cases[] = {
      {"empty stream", "", "read message type: EOF", 0},
      {"type only", "\x01", "read message size: EOF", 1},
      {"cut length", "\x01\x00\x00\x00"s, "read message size: unexpected EOF", 4},
      {"no value", "\x01" + BigEndian(5), "read message value: EOF", 9},
      {"cut value", "\x01" + BigEndian(5) + "ab", "read message value: unexpected EOF", 11},
      {"limit", "\x01" + BigEndian(1u << 30) + "value bytes",
       "max message size of 1073741824 exceeded: 1073741824", 9},
      {"largest", "\x01" + BigEndian(UINT64_MAX >> 1) + "x",
       "max message size of 1073741824 exceeded: 9223372036854775807", 9},
      {"negative", "\x01" + BigEndian(UINT64_MAX) + "x", "invalid message size: -1", 9},
      {"top bit", "\x01" + BigEndian(std::uint64_t{1} << 63), "invalid message size: -9223372036854775808", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.wire);
    Blob got = WithBytes("untouched");
    base::Result<std::uint8_t> type = DecodeTLV(r, got);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().Text(), c.want);
    EXPECT_EQ(got.bytes, "untouched");
    EXPECT_EQ(r.consumed(), c.consumed);
  }
}

TEST(TLV, EndOfStreamErrorsKeepTheirIdentity) {
  StringReader r("");
  base::Result<std::uint8_t> type = ReadType(r);
  ASSERT_FALSE(type);
  EXPECT_TRUE(type.error().Is(ErrEOF));
  StringReader cut("\x01\x02"s);
  base::Result<std::string> lv = ReadLV(cut);
  ASSERT_FALSE(lv);
  EXPECT_TRUE(lv.error().Is(ErrUnexpectedEOF));
}

// The largest accepted length passes the size test, but the buffer only
// grows as bytes arrive: a peer that announces almost 1 GiB and sends 100 KiB
// makes us read in bounded steps, and the frame fails as cut short.
TEST(TLV, LargestAcceptedLengthIsReadInBoundedSteps) {
  StringReader r(BigEndian((1u << 30) - 1) + std::string(100 * 1024, 'x'));
  base::Result<std::string> got = ReadLV(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read message value: unexpected EOF");
  EXPECT_EQ(r.consumed(), 8u + 100 * 1024);
  EXPECT_LE(r.largest_request, 64u * 1024);
}

TEST(TLV, CallerMayLowerTheLimit) {
  StringReader r(BigEndian(4096) + std::string(4096, 'x'));
  base::Result<std::string> got = ReadLV(r, 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "max message size of 4096 exceeded: 4096");
  StringReader ok(BigEndian(4095) + std::string(4095, 'x'));
  EXPECT_TRUE(ReadLV(ok, 4096));
  // A limit above the frame limit does not raise it.
  StringReader big(BigEndian(1u << 30));
  got = ReadLV(big, std::int64_t{1} << 40);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "max message size of 1073741824 exceeded: 1073741824");
}

TEST(TLV, RecordErrorsPassUnchanged) {
  const base::Error enc = base::Error::New("cannot encode");
  RecordingWriter w;
  EXPECT_EQ(EncodeLV(w, FailingEncode(enc)), enc);
  EXPECT_EQ(w.count, 0);  // nothing written
  // EncodeTLV has written the type byte before the record fails.
  EXPECT_EQ(EncodeTLV(w, 1, FailingEncode(enc)), enc);
  EXPECT_EQ(w.All(), "\x01");

  const base::Error dec = base::Error::New("cannot decode");
  StringReader r("\x05"s + BigEndian(1) + "z");
  Blob got;
  got.unmarshal_err = dec;
  base::Result<std::uint8_t> type = DecodeTLV(r, got);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error(), dec);
}

TEST(TLV, WriteFailuresNameTheStepAndKeepTheCause) {
  const std::pair<int, std::string> cases[] = {
      {1, "write message type: broken pipe"},
      {2, "write message size: broken pipe"},
      {3, "write message value: broken pipe"},
  };
  for (const auto& [fail_at, want] : cases) {
    RecordingWriter w;
    w.fail_at = fail_at;
    base::Error err = EncodeTLV(w, 9, WithBytes("v"));
    EXPECT_EQ(err.Text(), want);
    EXPECT_TRUE(err.Is(w.failure));
    EXPECT_EQ(w.count, fail_at);  // stops at the first failure
  }
}

}  // namespace
}  // namespace dravenite::tlv
