// The data node RPC schema: every message, field number, type and label as
// the data nodes use them, and the wire forms that depart from the pattern.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "dravenite/rpc/internal/rpc.pb.h"
#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/errors.h"
#include "kestrodb/services/meta/schema_test_util.h"

namespace dravenite::rpc {
namespace {

using kestrodb::services::meta::ParseMessage;
using kestrodb::services::meta::SerializeMessage;
using namespace std::string_literals;

// Gives the fields as number, name, type and label, joined by semicolons, which is the form of the
// table below; a message without fields gives an empty string.
std::string Describe(const google::protobuf::Descriptor* d) { return kestrodb::services::meta::DescribeFields(d); }

// Compares the generated descriptors with the table by position, so adding, removing, renaming or
// moving a message needs the same change in the table.
TEST(RPCSchema, EveryMessageInOrderWithItsFields) {
  struct Row {
    const char* name;
    const char* fields;
  };
  // Field numbers do not always start at 1: DownloadShardSnapshotResponse has only field 2 and
  // ShardStatusRequest only field 4. Renumbering them would change the tag bytes on the wire.
  const Row rows[] = {
      {"CopyShardRequest", "1 Source string req; 2 Dest string req; 3 Database string req; 4 Policy string req; 5 ShardID uint64 req"},
      {"CopyShardResponse", "1 Err string opt"},
      {"CopyShardStatusRequest", ""},
      {"CopyShardStatusResponse", "1 Err string opt; 2 Tasks CopyShardStatus rep"},
      {"CopyShardStatus", "1 Source string req; 2 Dest string req; 3 Database string req; 4 Policy string req; 5 ShardID uint64 req; 6 TotalSize uint64 req; 7 CurrentSize uint64 req; 8 StartedAt int64 req"},
      {"KillCopyShardRequest", "1 Source string req; 2 Dest string req; 3 ShardID uint64 req"},
      {"KillCopyShardResponse", "1 Err string opt"},
      {"RemoveShardRequest", "1 Database string req; 2 Policy string req; 3 ShardID uint64 req"},
      {"RemoveShardResponse", "1 Err string opt"},
      {"JoinClusterRequest", "1 NodeAddr string req; 2 MetaAddrs string rep; 3 ImportMetaData bool opt"},
      {"JoinClusterResponse", "1 NodeID uint64 opt; 2 TCPHost string opt; 3 Err string opt"},
      {"LeaveClusterRequest", "1 NodeAddr string req"},
      {"LeaveClusterResponse", "1 Err string opt"},
      {"WriteShardRequest", "1 ShardID uint64 req; 2 Points bytes rep; 3 Database string opt; 4 RetentionPolicy string opt"},
      {"WriteShardResponse", "1 Code int32 req; 2 Message string opt"},
      {"ExecuteStatementRequest", "1 Statement string req; 2 Database string req"},
      {"ExecuteStatementResponse", "1 Code int32 req; 2 Message string opt"},
      {"CreateIteratorRequest", "1 ShardIDs uint64 rep; 2 Opt bytes req"},
      {"CreateIteratorResponse", "1 Err string opt; 2 Type int32 req; 3 Stats IteratorStats opt"},
      {"IteratorStats", "1 SeriesN int64 opt; 2 PointN int64 opt"},
      {"FieldDimensionsRequest", "1 ShardIDs uint64 rep; 2 Sources bytes req"},
      {"Field", "1 Name string req; 2 Type int32 req"},
      {"FieldDimensionsResponse", "1 Fields string rep; 2 Dimensions string rep; 3 Err string opt; 4 Vars Field rep"},
      {"ExpandSourcesRequest", "1 ShardIDs uint64 rep; 2 Sources bytes req"},
      {"ExpandSourcesResponse", "1 Sources bytes req; 2 Err string opt"},
      {"DownloadShardSnapshotRequest", "1 ShardID uint64 req; 2 Path string opt"},
      {"DownloadShardSnapshotResponse", "2 Err string opt"},
      {"ShardStatusRequest", "4 ShardID uint64 req"},
      {"ShardStatusResponse", "1 Err string opt; 2 Size uint64 opt"},
      {"CreateShardSnapshotRequest", "1 ShardID uint64 req"},
      {"CreateShardSnapshotResponse", "1 Err string opt; 2 Path string opt; 3 Size uint64 opt"},
      {"DeleteShardSnapshotRequest", "1 ShardID uint64 req; 2 Path string req"},
      {"DeleteShardSnapshotResponse", "1 Err string opt"},
      {"QueryInfo", "1 ID uint64 req; 2 Query string opt; 3 User string opt; 4 Database string opt; 5 Duration int64 opt"},
      {"ShowQueriesRequest", ""},
      {"ShowQueriesResponse", "1 Queries QueryInfo rep; 2 Err string opt"},
      {"KillQueryRequest", "1 ID uint64 req"},
      {"KillQueryResponse", "1 Err string opt"},
      {"RestoreShardRequest", "1 Database string req; 2 Policy string req; 3 ShardID uint64 req; 4 Size uint64 req"},
      {"RestoreShardResponse", "1 Err string opt; 2 ShardID uint64 req"},
      {"ShowMeasurementsRequest", "1 Database string req; 2 Condition string opt"},
      {"ShowMeasurementsResponse", "1 Measurements string rep; 2 Err string opt"},
      {"KeyValue", "1 Key string req; 2 Value string req"},
      {"TagValues", "1 Measurement string req; 2 Values KeyValue rep"},
      {"ShowTagValuesRequest", "1 Database string req; 2 Condition string opt"},
      {"ShowTagValuesResponse", "1 Values TagValues rep; 2 Err string opt"},
  };
  // Any message of the schema leads to its file descriptor; this one is merely the way in.
  const google::protobuf::FileDescriptor* file = ::rpc::CopyShardRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "dravenite/rpc/internal/rpc.proto");
  // The package is part of each full name, which also appears in decoding errors, as in "decoding
  // rpc.RestoreShardResponse".
  EXPECT_EQ(file->package(), "rpc");
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Fatal, because the loop indexes rows by the schema's message count and a longer schema would
  // run past the table.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->full_name());
    EXPECT_EQ(d->name(), rows[i].name);
    EXPECT_EQ(d->full_name(), "rpc."s + rows[i].name);
    EXPECT_EQ(Describe(d), rows[i].fields);
    // Compares pointers: looking the full name up in the generated pool must lead back to this
    // very descriptor.
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(d->full_name()), d);
    for (int f = 0; f < d->field_count(); ++f) {
      // By default protobuf drops underscores from a JSON name and capitalizes the letter after
      // each, so a field name with an underscore would fail here unless the schema set its JSON
      // name.
      EXPECT_EQ(d->field(f)->json_name(), d->field(f)->name());
      // With a declared default, an absent field would no longer read as empty or 0, which the
      // record decoders count on.
      EXPECT_FALSE(d->field(f)->has_default_value());
    }
  }
}

// Compares exact bytes, since a round trip alone would also pass with a wrong field number on both
// sides.
TEST(RPCSchema, WireFormsThatDepartFromThePattern) {
  // Messages without fields encode to nothing, and nothing decodes to them.
  EXPECT_EQ(*SerializeMessage(::rpc::CopyShardStatusRequest()), "");
  EXPECT_EQ(*SerializeMessage(::rpc::ShowQueriesRequest()), "");
  ::rpc::ShowQueriesRequest empty;
  // The result is an error value, so false means that the empty input was accepted.
  EXPECT_FALSE(ParseMessage("", &empty));

  ::rpc::ShardStatusRequest status;
  status.set_shardid(7);
  // 0x20 is field 4 as a varint (4 << 3 | 0), followed by the value 7.
  EXPECT_EQ(*SerializeMessage(status), "\x20\x07"s);

  ::rpc::DownloadShardSnapshotResponse download;
  download.set_err("gone");
  // 0x12 is field 2 as length-delimited (2 << 3 | 2), followed by the length 4 and the text.
  EXPECT_EQ(*SerializeMessage(download), "\x12\x04gone"s);

  ::rpc::CreateShardSnapshotResponse created;
  // All three fields are optional, so an empty reply parses; the has_ calls tell absent fields
  // from ones sent empty or as 0.
  ASSERT_FALSE(ParseMessage("", &created));
  EXPECT_FALSE(created.has_err());
  EXPECT_FALSE(created.has_path());
  EXPECT_FALSE(created.has_size());
}

TEST(RPCSchema, RequiredFieldsAreEnforcedBothWays) {
  ::rpc::RestoreShardResponse reply;
  // Only the optional field is set; ShardID stays absent and makes the encoding fail.
  reply.set_err("no space");
  base::Result<std::string> bytes = SerializeMessage(reply);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().Is(kestrodb::services::meta::ErrMissingRequiredField));

  std::string partial;
  // The partial call skips protobuf's check of required fields and so yields the bytes that
  // SerializeMessage refuses to produce.
  ASSERT_TRUE(reply.SerializePartialToString(&partial));
  ::rpc::RestoreShardResponse back;
  base::Error err = ParseMessage(partial, &back);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kestrodb::services::meta::ErrMissingRequiredField));
  // The error must name the absent field, not just report that one is missing.
  EXPECT_NE(err.Text().find("ShardID"), std::string::npos) << err.Text();

  // JoinClusterResponse has no required field at all.
  ::rpc::JoinClusterResponse join;
  EXPECT_FALSE(ParseMessage("", &join));
}

TEST(RPCSchema, RepeatedFieldsKeepOrderBytesAndPackedForm) {
  ::rpc::WriteShardRequest write;
  write.set_shardid(1);
  // Empty points count as entries and must keep their places. The s suffix keeps the third point
  // two bytes long; converting a plain literal would stop at its zero byte and give an empty
  // string.
  for (const std::string& p : {"cpu v=1"s, ""s, "\x00\xff"s, ""s}) write.add_points(p);
  ::rpc::WriteShardRequest back;
  ASSERT_FALSE(ParseMessage(*SerializeMessage(write), &back));
  // Fatal, since the indexed reads below need four entries.
  ASSERT_EQ(back.points_size(), 4);
  EXPECT_EQ(back.points(0), "cpu v=1");
  EXPECT_EQ(back.points(1), "");
  EXPECT_EQ(back.points(2), "\x00\xff"s);
  EXPECT_EQ(back.points(3), "");

  // ShardIDs are written unpacked, and read packed too.
  ::rpc::CreateIteratorRequest it;
  it.add_shardids(3);
  it.add_shardids(300);
  // Opt is required, so it has to be set, even to an empty value, before the message will
  // serialize.
  it.set_opt("");
  // The tag 0x08 (field 1, varint) is repeated for each ID. 300 is 2 * 128 + 44, so it becomes
  // 0xac, which is 44 with the continuation bit, and then 0x02. 0x12 0x00 is the empty Opt.
  EXPECT_EQ(*SerializeMessage(it), "\x08\x03\x08\xac\x02\x12\x00"s);
  ::rpc::CreateIteratorRequest packed;
  // The packed form has one tag 0x0a and a length of 3, then the varints 0x03 and 0xac 0x02 with
  // no tags between them.
  ASSERT_FALSE(ParseMessage("\x0a\x03\x03\xac\x02\x12\x00"s, &packed));
  ASSERT_EQ(packed.shardids_size(), 2);
  EXPECT_EQ(packed.shardids(1), 300u);
}

// This holds for the generated messages. The records of messages.h copy only the fields they know,
// so an unknown field is lost when it passes through one of them.
TEST(RPCSchema, UnknownFieldsAreKeptAndWrittenBack) {
  // ShardStatusRequest with ShardID 9 followed by an unknown field 1 = 5.
  const std::string wire = "\x20\x09\x08\x05"s;
  ::rpc::ShardStatusRequest status;
  ASSERT_FALSE(ParseMessage(wire, &status));
  EXPECT_EQ(status.shardid(), 9u);
  // The C++ serializer writes unknown fields after the known ones, so the output can equal the
  // input only because field 4 stands before field 1 there.
  EXPECT_EQ(*SerializeMessage(status), wire);
}

}  // namespace
}  // namespace dravenite::rpc
