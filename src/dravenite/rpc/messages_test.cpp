/*
 * Checks that the snapshot records survive encoding and decoding and that damaged input is
 * reported without touching the record. Some tests parse the encoded bytes into the generated
 * message instead, because the records do not show which fields were present. The last test goes
 * through the TLV layer with an in-memory reader and writer and feeds damaged frames to both reply
 * types.
 */
#include "dravenite/rpc/messages.h"

#include <algorithm>
#include <string>

#include "dravenite/tlv/tlv.h"

#include <gtest/gtest.h>

#include "dravenite/rpc/internal/rpc.pb.h"
#include "kestrodb/services/meta/errors.h"

namespace dravenite::rpc {
namespace {

using namespace std::string_literals;
using kestrodb::services::meta::ErrMalformedMessage;
using kestrodb::services::meta::ErrMissingRequiredField;

// Uses EXPECT because gtest's fatal assertions cannot stand in a function that returns a value;
// value_or keeps a failed encode from reading a value that is not there.
template <typename T>
T RoundTrip(const T& in) {
  base::Result<std::string> bytes = in.MarshalBinary();
  EXPECT_TRUE(bytes) << bytes.error().Text();
  T out;
  base::Error err = out.UnmarshalBinary(bytes.value_or(""));
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(SnapshotMessages, RequestsRoundTripAndSetEveryField) {
  CreateShardSnapshotRequest create;
  create.ShardID = 42;
  EXPECT_EQ(RoundTrip(create).ShardID, 42u);

  // An empty path still travels, as an empty string.
  DownloadShardSnapshotRequest download;
  // Zero is also the field's default, so has_shardid below is true only if the encoder set the
  // field explicitly.
  download.ShardID = 0;
  ::rpc::DownloadShardSnapshotRequest pb;
  ASSERT_TRUE(pb.ParseFromString(*download.MarshalBinary()));
  EXPECT_TRUE(pb.has_shardid());
  EXPECT_TRUE(pb.has_path());
  download.Path = "/var/snap/42.tar";
  EXPECT_EQ(RoundTrip(download).Path, "/var/snap/42.tar");

  RestoreShardRequest restore;
  restore.Database = "db";
  restore.Policy = "autogen";
  restore.ShardID = 7;
  // 2^40 does not fit in 32 bits; a size narrowed on the way would come back as 0.
  restore.Size = std::uint64_t{1} << 40;
  RestoreShardRequest back = RoundTrip(restore);
  EXPECT_EQ(back.Database, "db");
  EXPECT_EQ(back.Policy, "autogen");
  EXPECT_EQ(back.ShardID, 7u);
  EXPECT_EQ(back.Size, std::uint64_t{1} << 40);
}

TEST(SnapshotMessages, ReplyErrorTravelsOnlyWhenHeld) {
  CreateShardSnapshotResponse ok;
  ok.Path = "p";
  ok.Size = 9;
  ::rpc::CreateShardSnapshotResponse pb;
  ASSERT_TRUE(pb.ParseFromString(*ok.MarshalBinary()));
  EXPECT_FALSE(pb.has_err());
  EXPECT_TRUE(pb.has_path());
  EXPECT_TRUE(pb.has_size());
  CreateShardSnapshotResponse ok_back = RoundTrip(ok);
  EXPECT_FALSE(ok_back.Err);
  EXPECT_EQ(ok_back.Path, "p");
  EXPECT_EQ(ok_back.Size, 9u);

  // A present error, even with an empty text, is a failure.
  for (const std::string& text : {"shard not found"s, ""s}) {
    RestoreShardResponse failed;
    failed.Err = base::Error::New(text);
    failed.ShardID = 3;
    RestoreShardResponse back = RoundTrip(failed);
    ASSERT_TRUE(back.Err);
    EXPECT_EQ(back.Err.Text(), text);
    EXPECT_EQ(back.ShardID, 3u);

    // This reply has its own encode and decode code, so the same two texts go through it as well.
    CreateShardSnapshotResponse snap;
    snap.Err = base::Error::New(text);
    CreateShardSnapshotResponse snap_back = RoundTrip(snap);
    ASSERT_TRUE(snap_back.Err);
    EXPECT_EQ(snap_back.Err.Text(), text);
  }
}

TEST(SnapshotMessages, EmptyBytes) {
  // All fields optional: success with nothing in it, replacing stale values.
  CreateShardSnapshotResponse snap;
  snap.Err = base::Error::New("stale");
  snap.Path = "stale";
  snap.Size = 5;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that decoding
  // succeeded.
  ASSERT_FALSE(snap.UnmarshalBinary(""));
  EXPECT_FALSE(snap.Err);
  EXPECT_EQ(snap.Path, "");
  EXPECT_EQ(snap.Size, 0u);

  // ShardID is required.
  RestoreShardResponse restore;
  base::Error err = restore.UnmarshalBinary("");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrMissingRequiredField));
}

TEST(SnapshotMessages, DecodingFailuresLeaveTheRecordAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    base::Error want;
  };
  // 0x10 opens field 2 as a varint, and 0xff promises another byte that never comes. 0x0a 0x05
  // announces five bytes for field 1, but two follow; the literal is split so that the hex escape
  // does not swallow a and b. 0x0f carries wire type 7, which protobuf does not define. The last
  // input is well formed and fails only because ShardID is absent.
  const Case cases[] = {
      {"truncated varint", "\x10\xff"s, ErrMalformedMessage},
      {"length past the end", "\x0a\x05" "ab"s, ErrMalformedMessage},
      {"invalid wire type", "\x0f"s, ErrMalformedMessage},
      {"error without shard", "\x0a\x02no"s, ErrMissingRequiredField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreShardResponse r;
    // A value other than the default, so that a reset to 0 would show too.
    r.ShardID = 11;
    base::Error err = r.UnmarshalBinary(c.bytes);
    ASSERT_TRUE(err);
    // Compares the kind of error, since the text also carries details such as the message name.
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    EXPECT_EQ(r.ShardID, 11u);
    EXPECT_FALSE(r.Err);
  }
}

// A reply frame cut at every length, or with any one byte changed, decodes
// or fails with a message; it never crashes, and a failure leaves the record
// as it was.
TEST(SnapshotMessages, CutOrChangedReplyFramesDecodeOrFailCleanly) {
  // Reads from a view it does not own, so the string behind it must outlive the reader. The end is
  // reported as ErrEOF, not as a count of 0.
  class Bytes : public tlv::Reader {
   public:
    explicit Bytes(std::string_view d) : d_(d) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (d_.empty()) return std::unexpected(tlv::ErrEOF);
      const std::size_t k = std::min(n, d_.size());
      std::copy_n(d_.data(), k, buf);
      d_.remove_prefix(k);
      return k;
    }

   private:
    std::string_view d_;
  };
  class Sink : public tlv::Writer {
   public:
    base::Error Write(std::string_view b) override {
      data.append(b);
      return {};
    }
    std::string data;
  };

  CreateShardSnapshotResponse snap;
  snap.Err = base::Error::New("disk full");
  snap.Path = "/var/lib/snapshots/1234";
  snap.Size = 1u << 20;
  RestoreShardResponse restore;
  restore.Err = base::Error::New("exists");
  // 300 takes two varint bytes, 0xac 0x02, so some of the changes below land inside a multi-byte
  // number.
  restore.ShardID = 300;
  Sink snap_frame, restore_frame;
  ASSERT_FALSE(tlv::EncodeTLV(snap_frame, 0, snap));
  ASSERT_FALSE(tlv::EncodeTLV(restore_frame, 0, restore));

  // Decodes the input as both reply types, so each frame also meets the decoder of the other type.
  // A success is accepted as it stands, because a changed byte can still form a valid frame; a
  // failure must carry a text and leave the preset member alone.
  auto check = [](const std::string& wire) {
    CreateShardSnapshotResponse a;
    a.Path = "before";
    Bytes ra(wire);
    base::Result<std::uint8_t> ta = tlv::DecodeTLV(ra, a);
    if (!ta) {
      EXPECT_FALSE(ta.error().Text().empty());
      EXPECT_EQ(a.Path, "before");
    }
    RestoreShardResponse b;
    b.ShardID = 1;
    Bytes rb(wire);
    base::Result<std::uint8_t> tb = tlv::DecodeTLV(rb, b);
    if (!tb) {
      EXPECT_FALSE(tb.error().Text().empty());
      EXPECT_EQ(b.ShardID, 1u);
    }
  };
  for (const std::string& frame : {snap_frame.data, restore_frame.data}) {
    // The cuts run from an empty stream to one byte short of the whole frame.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) check(frame.substr(0, cut));
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // These include the largest one-byte varint (0x7f) and a bare continuation bit (0x80). At
      // positions 1 to 8 they alter the frame's length instead of its value.
      for (int v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        std::string changed = frame;
        changed[i] = static_cast<char>(v);
        check(changed);
      }
    }
  }
}

}  // namespace
}  // namespace dravenite::rpc
