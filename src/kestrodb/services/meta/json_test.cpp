/*
 * Compares the JSON text of meta records and leases with exact expected strings. The first two
 * tests cover records built by hand and records decoded from a serialized snapshot, with attention
 * to null against []. The last takes a lease through text and back, then feeds it malformed input.
 */
#include "kestrodb/services/meta/json.h"

#include <gtest/gtest.h>

#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/lease.h"

namespace kestrodb::services::meta {
namespace {

TEST(Json, DatabaseKeysOrderAndNulls) {
  DatabaseInfo db;
  db.Name = "db";
  db.DefaultRetentionPolicy = "autogen";
  RetentionPolicyInfo rp;
  rp.Name = "autogen";
  rp.ReplicaN = 1;
  rp.Duration = 0;
  // Seven days in nanoseconds: 604800 seconds times 1e9.
  rp.ShardGroupDuration = 604800000000000;
  ShardGroupInfo g;
  g.ID = 1;
  g.StartTime = Time::Date(2016, 5, 2);
  // The extra 500 ns shows that fractions print without trailing zeros, as .0000005.
  g.EndTime = Time::Date(2016, 5, 9, 0, 0, 0, 500);
  // The second shard's owners stay absent and must print as null.
  g.Shards = {ShardInfo{1, {{4}}}, ShardInfo{2, {}}};
  rp.ShardGroups = {g};
  // Marked present while empty, so it prints as [], unlike ContinuousQueries, which is never
  // touched and prints as null.
  rp.Subscriptions = List<SubscriptionInfo>::Empty();
  db.RetentionPolicies = {rp};
  EXPECT_EQ(ToJSON(db),
            R"({"Name":"db","DefaultRetentionPolicy":"autogen","RetentionPolicies":[)"
            R"({"Name":"autogen","ReplicaN":1,"Duration":0,"ShardGroupDuration":604800000000000,)"
            R"("ShardGroups":[{"ID":1,"StartTime":"2016-05-02T00:00:00Z",)"
            R"("EndTime":"2016-05-09T00:00:00.0000005Z","DeletedAt":"0001-01-01T00:00:00Z",)"
            R"("Shards":[{"ID":1,"Owners":[{"NodeID":4}]},{"ID":2,"Owners":null}],)"
            R"("TruncatedAt":"0001-01-01T00:00:00Z"}],"Subscriptions":[]}],)"
            R"("ContinuousQueries":null})");
}

TEST(Json, ListsFromASnapshot) {
  ::meta::Data pb;
  pb.set_term(0);
  pb.set_index(0);
  pb.set_clusterid(0);
  pb.set_maxnodeid(0);
  pb.set_maxshardgroupid(0);
  pb.set_maxshardid(0);
  Data d;
  ASSERT_FALSE(d.UnmarshalBinary(pb.SerializeAsString()));
  // Decoding a snapshot without databases gives a present empty list, whereas a fresh Data has an
  // absent one.
  EXPECT_EQ(ToJSON(d.Databases), "[]");
  EXPECT_EQ(ToJSON(Data{}.Databases), "null");

  ::meta::DatabaseInfo* db = pb.add_databases();
  db->set_name("db");
  db->set_defaultretentionpolicy("");
  ASSERT_FALSE(d.UnmarshalBinary(pb.SerializeAsString()));
  EXPECT_EQ(ToJSON(d.Databases),
            R"([{"Name":"db","DefaultRetentionPolicy":"","RetentionPolicies":null,)"
            R"("ContinuousQueries":null}])");

  List<ContinuousQueryInfo> cqs = {{"cq", "SELECT \"v\" FROM m"}};
  EXPECT_EQ(ToJSON(cqs), R"([{"Name":"cq","Query":"SELECT \"v\" FROM m"}])");
  // Bytes that are not UTF-8 are replaced, not fatal.
  EXPECT_EQ(ToJSON(ContinuousQueryInfo{"\xff", ""}), "{\"Name\":\"\xef\xbf\xbd\",\"Query\":\"\"}");
}

TEST(Json, Lease) {
  Lease l{"cq", Time::Date(2016, 5, 4, 13, 27, 0, 120000000), 7};
  const std::string text = l.MarshalJSON();
  EXPECT_EQ(text, R"({"name":"cq","expiration":"2016-05-04T13:27:00.12Z","owner":7})");
  Lease back;
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_EQ(back, l);

  // In turn: not an object, a negative owner, an unreadable time, and truncated text.
  for (std::string_view bad : {"[]", "{\"owner\":-1}", "{\"expiration\":\"tomorrow\"}", "{"}) {
    // Starts from a filled lease so that a partial write would show in the comparison below.
    Lease keep = l;
    EXPECT_TRUE(keep.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(keep, l) << bad;
  }
}

}  // namespace
}  // namespace kestrodb::services::meta
