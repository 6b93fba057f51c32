/*
 * Checks the control JSON in both directions: replies with unusual but valid content, replies that
 * must be refused, and the exact text written. The cases sit mostly at the edges, such as the
 * largest 64-bit IDs, nulls, mixed-case keys and numbers of the wrong form. The encoding test also
 * feeds its output back to the decoders, so both sides must agree on keys and number forms.
 */
#include "dravenite/meta/control/json.h"

#include <string>

#include <gtest/gtest.h>

namespace dravenite::meta::control {
namespace {

// The first element packs in the lenient rules: mixed-case keys, unknown keys with nested values,
// and a null time. The second has only an ID, so its other fields must keep their defaults.
TEST(ControlJSON, DecodesShowShardsReply) {
  const std::string body = R"([
    {"id": "18446744073709551615", "database": "db0", "retention-policy": "autogen",
     "replica-n": 2, "shard-group-id": "9223372036854775808",
     "start-time": "2016-05-04T00:00:00Z", "end-time": "2016-05-05T00:00:00.5+02:00",
     "expire-time": "0001-01-01T00:00:00Z", "truncated-at": null,
     "owners": [{"id": "4", "tcpAddr": "node4:8088"}, {"ID": "5", "TCPADDR": "node5:8088", "extra": [1]}],
     "unknown-key": {"nested": true}},
    {"id": "7"}
  ])";
  auto shards = DecodeShards(body);
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(shards.has_value()) << shards.error().Text();
  ASSERT_EQ(shards->size(), 2u);
  const Shard& s = (*shards)[0];
  // 2^64-1, the largest value the decimal reader accepts.
  EXPECT_EQ(s.ID, 18446744073709551615ull);
  EXPECT_EQ(s.Database, "db0");
  EXPECT_EQ(s.RetentionPolicy, "autogen");
  EXPECT_EQ(s.ReplicaN, 2);
  // 2^63, one above the signed range, so a signed conversion on the way would show up here.
  EXPECT_EQ(s.ShardGroupID, 9223372036854775808ull);
  EXPECT_EQ(s.StartTime, *Time::ParseRFC3339("2016-05-04T00:00:00Z"));
  // Half a second past midnight on 5 May at +02:00 is 22:00:00.5 UTC on 4 May.
  EXPECT_EQ(s.EndTime, *Time::ParseRFC3339("2016-05-04T22:00:00.5Z"));
  // An explicit year-1 time and, on the next line, a null both count as zero.
  EXPECT_TRUE(s.ExpireTime.IsZero());
  EXPECT_TRUE(s.TruncatedAt.IsZero());
  ASSERT_EQ(s.Owners.size(), 2u);
  EXPECT_EQ(s.Owners[0], (ShardOwner{4, "node4:8088"}));
  EXPECT_EQ(s.Owners[1], (ShardOwner{5, "node5:8088"}));
  EXPECT_EQ((*shards)[1].ID, 7u);
  EXPECT_TRUE((*shards)[1].Owners.empty());
}

TEST(ControlJSON, DecodesClusterAndCopyStatus) {
  auto c = DecodeCluster(R"({"data":[{"tcpAddr":"a:8088","httpAddr":"a:8086","id":1,"status":"joined"},
                                     {"tcpAddr":"b:8088","httpAddr":"b:8086","id":18446744073709551615}],
                             "meta":[{"addr":"m:8091"}]})");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(c->DataNodes.size(), 2u);
  EXPECT_EQ(c->DataNodes[0], (DataNode{"a:8088", "a:8086", 1, "joined"}));
  // Here the same maximum arrives as a bare number, which would lose digits if it passed through a
  // double.
  EXPECT_EQ(c->DataNodes[1].ID, 18446744073709551615ull);
  ASSERT_EQ(c->MetaNodes.size(), 1u);
  EXPECT_EQ(c->MetaNodes[0].Addr, "m:8091");

  auto copies = DecodeCopyShardStatuses(R"([{"Source":"a:8088","Dest":"b:8088","Database":"db","Policy":"rp",
      "ShardID":12,"TotalSize":1000,"CurrentSize":250,"StartedAt":"2020-01-02T03:04:05.123456789Z"}])");
  ASSERT_TRUE(copies.has_value()) << copies.error().Text();
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ((*copies)[0].ShardID, 12u);
  EXPECT_EQ((*copies)[0].CurrentSize, 250u);
  EXPECT_EQ((*copies)[0].StartedAt.Format(), "2020-01-02T03:04:05.123456789Z");
  // A null list is an empty one.
  auto none = DecodeCopyShardStatuses("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ControlJSON, RefusesMalformedReplies) {
  struct Case {
    const char* name;
    const char* body;
  };
  // Each body breaks one rule. In the later rows the ID is valid, so the failure has to come from
  // the field the row names.
  const Case shards[] = {
      {"not JSON", "[{"},
      {"not a list", R"({"id":"1"})"},
      {"element not an object", R"(["1"])"},
      {"id as a bare number", R"([{"id": 1}])"},
      {"id with a sign", R"([{"id": "+1"}])"},
      {"negative id", R"([{"id": "-1"}])"},
      {"empty id", R"([{"id": ""}])"},
      {"id above 64 bits", R"([{"id": "18446744073709551616"}])"},
      {"owner id as a number", R"([{"id": "1", "owners": [{"id": 2}]}])"},
      {"replica-n as text", R"([{"id": "1", "replica-n": "2"}])"},
      {"replica-n fractional", R"([{"id": "1", "replica-n": 2.5}])"},
      {"bad time", R"([{"id": "1", "start-time": "yesterday"}])"},
      {"time as a number", R"([{"id": "1", "end-time": 0}])"},
      {"owners not a list", R"([{"id": "1", "owners": {}}])"},
  };
  // Prints the case name, since the loop would otherwise hide which body was accepted.
  for (const auto& c : shards) EXPECT_FALSE(DecodeShards(c.body).has_value()) << c.name;

  EXPECT_FALSE(DecodeCluster(R"({"data":[{"id":-1}]})").has_value());
  // The reverse of the shard rule: a data node's ID must be a number, so a quoted one fails.
  EXPECT_FALSE(DecodeCluster(R"({"data":[{"id":"1"}]})").has_value());
  EXPECT_FALSE(DecodeCluster(R"({"meta":[{"addr":5}]})").has_value());
  EXPECT_FALSE(DecodeCluster("[]").has_value());
  // 1e3 equals 1000, but its exponent makes it a floating-point value, which isn't accepted as an
  // integer.
  EXPECT_FALSE(DecodeCopyShardStatuses(R"([{"ShardID":1e3}])").has_value());
  EXPECT_FALSE(DecodeCopyShardStatuses(R"([{"TotalSize":-5}])").has_value());
}

TEST(ControlJSON, EncodesWithTheSameKeys) {
  Cluster c;
  // The first node has an empty status, so its key must be missing from the text; the second shows
  // it present.
  c.DataNodes = {{"a:8088", "a:8086", 1, ""}, {"b:8088", "b:8086", 2, "joined"}};
  c.MetaNodes = {{"m:8091"}};
  // Compares raw text, not parsed JSON, so a change in key order fails too.
  EXPECT_EQ(EncodeCluster(c),
            R"({"data":[{"tcpAddr":"a:8088","httpAddr":"a:8086","id":1},)"
            R"({"tcpAddr":"b:8088","httpAddr":"b:8086","id":2,"status":"joined"}],"meta":[{"addr":"m:8091"}]})");

  Shard s;
  s.ID = 18446744073709551615ull;
  s.Database = "db";
  s.RetentionPolicy = "rp";
  s.ReplicaN = 3;
  s.ShardGroupID = 9;
  // Written with .120 to show that the trailing zero is dropped; the expected text has .12.
  s.StartTime = *Time::ParseRFC3339("2016-05-04T00:00:00.120Z");
  s.Owners = {{4, "n4:8088"}};
  const std::string text = EncodeShards({s});
  EXPECT_EQ(text,
            R"([{"id":"18446744073709551615","database":"db","retention-policy":"rp","replica-n":3,)"
            R"("shard-group-id":"9","start-time":"2016-05-04T00:00:00.12Z","end-time":"0001-01-01T00:00:00Z",)"
            R"("expire-time":"0001-01-01T00:00:00Z","truncated-at":"0001-01-01T00:00:00Z",)"
            R"("owners":[{"id":"4","tcpAddr":"n4:8088"}]}])");
  auto back = DecodeShards(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The times never set go out as year-1 texts and must come back equal to the defaults.
  EXPECT_EQ(*back, std::vector<Shard>{s});

  // Fills the fields by position, so reordering the members of CopyShardStatus changes what this
  // line means.
  CopyShardStatus cs{"a", "b", "db", "rp", 12, 100, 50, *Time::ParseRFC3339("2020-01-01T00:00:00Z")};
  auto copies = DecodeCopyShardStatuses(EncodeCopyShardStatuses({cs}));
  ASSERT_TRUE(copies.has_value());
  EXPECT_EQ(*copies, std::vector<CopyShardStatus>{cs});
}

}  // namespace
}  // namespace dravenite::meta::control
