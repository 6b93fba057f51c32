/*
 * Pins down how meta records travel as bytes: the exact encoding, what a decode keeps or drops,
 * and how it fails. The tests fill a record or a message, pass it through the codec and compare
 * the result. Messages are built by hand where a record could not express the input, such as a
 * missing required field or two privileges for one database. The failure and stop tests copy the
 * record first, because a decode that ends early must leave it equal to that copy.
 */
#include "kestrodb/services/meta/codec.h"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/stop_check.h"
#include "kestrodb/services/meta/errors.h"

namespace kestrodb::services::meta {
namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  // Taking each byte as unsigned char makes 0xff print as ff; a signed char would hand the
  // formatter a negative number.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string Encode(const google::protobuf::MessageLite& msg) {
  auto bytes = SerializeMessage(msg);
  // EXPECT rather than ASSERT, because ASSERT returns void from its function and this helper has a
  // result. A failed encode is recorded and the test carries on with an empty string.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  return bytes.value_or("");
}

::meta::Data MinimalMessage() {
  ::meta::Data pb;
  // All six fields are required, so Encode would fail with one unset. A test that wants a broken
  // message clears one afterwards.
  pb.set_term(1);
  pb.set_index(2);
  pb.set_clusterid(3);
  pb.set_maxnodeid(0);
  pb.set_maxshardgroupid(0);
  pb.set_maxshardid(0);
  return pb;
}

// Six required numbers are written even when zero, each as a one-byte key and a one-byte value:
// 08, 10 and 18 are the keys of fields 1 to 3, and 38, 40 and 48 those of fields 7 to 9. Empty
// lists add no bytes.
TEST(Codec, AllZeroDataIsTwelveBytes) {
  Data d;
  auto bytes = d.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Hex(*bytes), "080010001800380040004800");

  Data back;
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  EXPECT_FALSE(back.Databases.IsNull());  // decoded as present, empty lists
  EXPECT_TRUE(back.Databases.empty());
  EXPECT_FALSE(back.Users.IsNull());
}

// A negative ReplicaN does not survive the trip: -1 is cut to 32 unsigned bits on the way out and
// comes back as 4294967295. Duration keeps its sign and returns as -1.
TEST(Codec, RetentionPolicyScalars) {
  RetentionPolicyInfo rp;
  rp.Name = "rp";
  rp.Duration = -1;
  rp.ReplicaN = -1;
  auto bytes = rp.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  // Name, Duration as a ten-byte varint, ShardGroupDuration 0, ReplicaN as
  // the unsigned low 32 bits.
  EXPECT_EQ(Hex(*bytes), "0a02727010ffffffffffffffffff01180020ffffffff0f");

  RetentionPolicyInfo back;
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  EXPECT_EQ(back.Duration, -1);
  EXPECT_EQ(back.ReplicaN, 4294967295);
}

// Each owner ID repeats the key 10, giving 1003 and 1005; a packed list would read 12 02 03 05.
TEST(Codec, SchemaWireDetails) {
  ::meta::ShardInfo shard;
  shard.set_id(1);
  shard.add_ownerids(3);
  shard.add_ownerids(5);
  EXPECT_EQ(Hex(Encode(shard)), "080110031005");  // unpacked: one key per ID

  // Fields the schema does not name survive decoding and re-encoding.
  std::string with_unknown = Encode(shard) + std::string("\xa0\x06\x2a", 3);  // field 100 = 42
  ::meta::ShardInfo parsed;
  // The appended key a0 06 is the varint 800, that is field 100 shifted left by three bits with
  // wire type 0, and 2a is the value 42.
  ASSERT_FALSE(ParseMessage(with_unknown, &parsed));
  EXPECT_EQ(Encode(parsed), with_unknown);
}

TEST(Codec, DecodeFailuresLeaveTheRecordAndStderrAlone) {
  Data d;
  // Starting with one database makes a decode that clears or partly fills the record show up in
  // the comparison.
  ASSERT_FALSE(d.CreateDatabase("keep"));
  const Data before = d;

  ::meta::Data no_term = MinimalMessage();
  no_term.clear_term();
  no_term.add_databases()->set_name("x");  // DefaultRetentionPolicy missing too
  // Partial serialization skips the required-field check; SerializeMessage would return an error
  // instead of these bytes.
  std::string incomplete = no_term.SerializePartialAsString();

  struct Case {
    const char* what;
    std::string bytes;
    base::Error cause;
  };
  // The cut leaves 08 01 10 02 18, which ends after the key of field 3 with no value. 0f is field
  // 1 with wire type 7, which the format does not define. 2a 7f announces 127 bytes for field 5,
  // but one follows. The explicit length keeps the zero byte of 0f 00 in the string.
  const Case cases[] = {
      {"missing required fields", incomplete, ErrMissingRequiredField},
      {"truncated", Encode(MinimalMessage()).substr(0, 5), ErrMalformedMessage},
      {"bad wire type", std::string("\x0f\x00", 2), ErrMalformedMessage},
      {"length past the end", std::string("\x2a\x7f\x0a", 3), ErrMalformedMessage},
  };
  for (const Case& c : cases) {
    // The protobuf library can log parse failures itself, so an empty capture shows that the
    // failure is reported through the returned error alone.
    testing::internal::CaptureStderr();
    base::Error err = d.UnmarshalBinary(c.bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(err.Is(c.cause)) << c.what << ": " << err.Text();
    EXPECT_EQ(d, before) << c.what;
  }
  base::Error err = d.UnmarshalBinary(incomplete);
  EXPECT_NE(err.Text().find("Term"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("meta.Data"), std::string::npos) << err.Text();
}

TEST(Codec, DecodeRules) {
  ::meta::Data pb = MinimalMessage();
  pb.set_maxnodeid(9);
  // The record keeps no node data, so these three lists and the 9 above are here to be dropped.
  for (auto* node : {pb.add_nodes(), pb.add_datanodes(), pb.add_metanodes()}) {
    node->set_id(1);
    node->set_host("h:8091");
  }
  ::meta::DatabaseInfo* db = pb.add_databases();
  db->set_name("db");
  db->set_defaultretentionpolicy("");
  ::meta::RetentionPolicyInfo* rp = db->add_retentionpolicies();
  rp->set_name("rp");
  rp->set_duration(0);
  rp->set_shardgroupduration(0);
  rp->set_replican(1);
  ::meta::ShardGroupInfo* g = rp->add_shardgroups();
  g->set_id(1);
  g->set_starttime(0);  // the epoch travels as "unset"
  // This is one hour in nanoseconds, hence 01:00 on the first day of the epoch in the check below.
  g->set_endtime(3600000000000);
  g->set_deletedat(0);
  ::meta::ShardInfo* s = g->add_shards();
  s->set_id(1);
  // Plain owner IDs and owner messages are both present. The IDs win, so the decoded owners are 4
  // and 5, and 6 is dropped.
  s->add_ownerids(4);
  s->add_ownerids(5);
  s->add_owners()->set_nodeid(6);
  ::meta::UserInfo* u = pb.add_users();
  u->set_name("u");
  u->set_hash("h");
  u->set_admin(false);
  // Both privileges name the same database and the table has one entry per database, so they
  // collapse into one, expected to be Write.
  for (int priv : {1, 2}) {
    ::meta::UserPrivilege* p = u->add_privileges();
    p->set_database("db");
    p->set_privilege(priv);
  }

  Data d;
  ASSERT_FALSE(d.UnmarshalBinary(Encode(pb)));
  EXPECT_EQ(d.Term, 1u);
  EXPECT_EQ(d.ClusterID, 3u);
  ASSERT_EQ(d.Databases.size(), 1u);
  // A nested list without elements stays null in a new record, unlike the top-level database and
  // user lists, which are present after a decode even when empty.
  EXPECT_TRUE(d.Databases[0].ContinuousQueries.IsNull());
  const ShardGroupInfo& group = d.Databases[0].RetentionPolicies[0].ShardGroups[0];
  EXPECT_TRUE(group.StartTime.IsZero());
  EXPECT_EQ(group.EndTime, Time::Date(1970, 1, 1, 1));
  EXPECT_FALSE(group.Deleted());
  EXPECT_FALSE(group.Truncated());
  EXPECT_EQ(group.Shards[0].Owners, (List<ShardOwner>{{4}, {5}}));
  EXPECT_EQ(d.Users[0].Privileges->at("db"), kestroql::PrivilegeWrite);

  // Re-encoding writes MaxNodeID 0 and none of the node lists.
  ::meta::Data again;
  Marshal(d, &again);
  EXPECT_EQ(again.maxnodeid(), 0u);
  EXPECT_EQ(again.nodes_size() + again.datanodes_size() + again.metanodes_size(), 0);
  EXPECT_FALSE(again.databases(0).retentionpolicies(0).shardgroups(0).has_truncatedat());
  // Owners go out as owner messages, so IDs read from the plain list do not return to it.
  EXPECT_EQ(again.databases(0).retentionpolicies(0).shardgroups(0).shards(0).ownerids_size(), 0);
}

// A stop check that says stop ends the decoding part way, straight from the
// bytes or through the library's messages (node lists take that way),
// leaving the record unchanged; one that does not changes nothing.
TEST(Codec, DecodingStopsWhenAsked) {
  ::meta::Data pb = MinimalMessage();
  ::meta::DatabaseInfo* db = pb.add_databases();
  db->set_name("db");
  db->set_defaultretentionpolicy("rp");
  ::meta::RetentionPolicyInfo* rp = db->add_retentionpolicies();
  rp->set_name("rp");
  rp->set_duration(0);
  rp->set_shardgroupduration(0);
  rp->set_replican(1);
  // The count is tied to kEvery so that the list stays longer than that constant if its value
  // changes.
  for (std::uint64_t id = 3 * base::StopCheck::kEvery; id > 0; --id) {
    ::meta::ShardGroupInfo* g = rp->add_shardgroups();
    g->set_id(id);
    g->set_starttime(0);
    g->set_endtime(0);
    g->set_deletedat(0);
  }
  ::meta::Data with_nodes = pb;
  with_nodes.add_nodes()->set_id(1);
  with_nodes.mutable_nodes(0)->set_host("h:8091");
  for (const std::string& bytes : {Encode(pb), Encode(with_nodes)}) {
    Data d;
    ASSERT_FALSE(d.CreateDatabase("keep"));
    const Data before = d;
    // Setting the flag before the decode starts makes the stop repeatable without a second thread.
    std::atomic<bool> closing{true};
    base::StopCheck stop(std::nullopt, &closing);
    EXPECT_EQ(d.UnmarshalBinary(bytes, &stop), base::kErrStopped);
    EXPECT_EQ(d, before);
    closing = false;
    // A new check watches the same flag, now clear. The decode then replaces the database list, so
    // index 0 is "db" and "keep" is gone.
    base::StopCheck go_on(std::nullopt, &closing);
    ASSERT_FALSE(d.UnmarshalBinary(bytes, &go_on));
    EXPECT_EQ(d.Databases.at(0).RetentionPolicies.at(0).ShardGroups.size(), 3 * base::StopCheck::kEvery);
  }
}

TEST(Codec, DecodingIntoAnExistingRecordKeepsListsTheMessageLacks) {
  ShardGroupInfo g;
  // Both members are filled here and absent from the message, so both must outlast the decode. An
  // absent optional time counts as no change, just like a list without elements.
  g.TruncatedAt = Time::Date(2016, 1, 1);
  g.Shards = {ShardInfo{9, {}}};
  ::meta::ShardGroupInfo pb;
  pb.set_id(2);
  pb.set_starttime(1);
  pb.set_endtime(2);
  pb.set_deletedat(0);
  // Reusing a record therefore gives a mix: ID 2 comes from the message, shard 9 from before. An
  // exact copy of a message needs a new record.
  Unmarshal(pb, &g);
  EXPECT_EQ(g.ID, 2u);
  EXPECT_EQ(g.TruncatedAt, Time::Date(2016, 1, 1));
  ASSERT_EQ(g.Shards.size(), 1u);
  EXPECT_EQ(g.Shards[0].ID, 9u);

  // The byte-level entry point follows the same rule.
  ShardInfo shard;
  shard.Owners = {{1}};
  ::meta::ShardInfo no_owners;
  no_owners.set_id(3);
  ASSERT_FALSE(shard.UnmarshalBinary(Encode(no_owners)));
  EXPECT_EQ(shard.Owners, (List<ShardOwner>{{1}}));
}

TEST(Codec, RoundTrip) {
  Data d;
  d.Term = 4;
  d.Index = 99;
  d.ClusterID = 12345678901234ull;
  d.MaxShardGroupID = 8;
  d.MaxShardID = 9;
  DatabaseInfo db;
  db.Name = "db";
  db.DefaultRetentionPolicy = "rp";
  db.ContinuousQueries = {ContinuousQueryInfo{"cq", "SELECT 1"}};
  RetentionPolicyInfo rp;
  rp.Name = "rp";
  rp.ReplicaN = 2;
  rp.Duration = 30 * 24 * base::kHour;
  rp.ShardGroupDuration = 24 * base::kHour;
  ShardGroupInfo live;
  live.ID = 1;
  live.StartTime = Time::Date(1960, 1, 1);  // before the epoch
  // The single nanosecond past midnight shows that times keep their full precision.
  live.EndTime = Time::Date(2016, 5, 9, 0, 0, 0, 1);
  live.TruncatedAt = Time::Date(2016, 5, 8);
  live.Shards = {ShardInfo{1, {{1}, {2}}}, ShardInfo{2, {}}};
  ShardGroupInfo deleted;
  deleted.ID = 2;
  deleted.StartTime = Time::Date(2016, 5, 9);
  deleted.EndTime = Time::MaxUnixNano();
  deleted.DeletedAt = Time::Date(2016, 5, 10);
  deleted.Shards = List<ShardInfo>::Empty();  // present but empty
  rp.ShardGroups = {live, deleted};
  rp.Subscriptions = {SubscriptionInfo{"s", "ANY", {"udp://h:1"}}};
  db.RetentionPolicies = {rp};
  d.Databases = {db, DatabaseInfo{"empty", "", {}, {}}};
  d.Users = {UserInfo{"admin", "$2a$10$x", true, std::nullopt},
             UserInfo{"u", "h", false, PrivilegeTable{{"db", kestroql::PrivilegeRead},
                                                      {"x", kestroql::PrivilegeAll}}}};

  auto bytes = d.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  Data back;
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  Data want = d;
  // This is the one change that equality sees: the admin's privilege table turns from absent to
  // empty. The deleted group's shard list also changes, from empty to null, but lists compare
  // equal in those two states, so it needs its own IsNull check below.
  want.Users[0].Privileges = PrivilegeTable{};
  EXPECT_EQ(back, want);
  // Present-but-empty lists come back absent; an absent privilege table
  // comes back as an empty one.
  EXPECT_TRUE(back.Databases[0].RetentionPolicies[0].ShardGroups[1].Shards.IsNull());
  ASSERT_TRUE(back.Users[0].Privileges.has_value());
  EXPECT_TRUE(back.Users[0].Privileges->empty());
  // Equal bytes show that the absent and empty forms cannot be told apart once encoded.
  EXPECT_EQ(*back.MarshalBinary(), *bytes);
}

}  // namespace
}  // namespace kestrodb::services::meta
