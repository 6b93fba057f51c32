#include "kestrodb/services/meta/wire_decoder.h"

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/json.h"

namespace kestrodb::services::meta {
namespace {

// What the library path makes of the bytes: nullopt when it refuses them.
std::optional<Data> ViaMessages(std::string_view bytes) {
  ::meta::Data pb;
  if (ParseMessage(bytes, &pb)) return std::nullopt;
  Data d;
  Unmarshal(pb, &d);
  return d;
}

// The direct decoder must either give up or agree with the library path,
// list presence included (the JSON form writes an absent list as null).
void ExpectAgrees(std::string_view bytes, bool must_decode) {
  Data direct;
  const bool decoded = DecodeDataFromWire(bytes, &direct);
  const std::optional<Data> library = ViaMessages(bytes);
  if (must_decode) {
    EXPECT_TRUE(decoded);
  }
  if (!decoded) return;
  ASSERT_TRUE(library.has_value()) << "decoded bytes the library refuses";
  EXPECT_EQ(direct, *library);
  EXPECT_EQ(ToJSON(direct.Databases), ToJSON(library->Databases));
  for (std::size_t i = 0; i < direct.Users.size() && i < library->Users.size(); ++i) {
    EXPECT_EQ(direct.Users[i].Privileges.has_value(), library->Users[i].Privileges.has_value());
  }
}

// A message with every kind of content the meta nodes send, and a few they
// might: both owner forms, deleted and truncated groups, subscriptions,
// continuous queries, repeated privileges, negative times, empty lists.
::meta::Data Varied() {
  ::meta::Data pb;
  pb.set_term(7);
  pb.set_index(1ull << 40);
  pb.set_clusterid(~0ull);
  pb.set_maxnodeid(9);
  pb.set_maxshardgroupid(20);
  pb.set_maxshardid(30);
  for (int d = 0; d < 3; ++d) {
    auto* db = pb.add_databases();
    db->set_name("db" + std::to_string(d));
    db->set_defaultretentionpolicy(d == 0 ? "" : "autogen");
    if (d == 2) continue;  // no policies: an absent list
    auto* cq = db->add_continuousqueries();
    cq->set_name("cq");
    cq->set_query("SELECT mean(v) INTO x FROM y GROUP BY time(1h)");
    for (int r = 0; r < 2; ++r) {
      auto* rp = db->add_retentionpolicies();
      rp->set_name(r == 0 ? "autogen" : "a much longer retention policy name");
      rp->set_duration(r == 0 ? 0 : -1);
      rp->set_shardgroupduration(3600'000'000'000);
      rp->set_replican(r == 0 ? 2 : 0xffffffffu);
      if (r == 1) {
        auto* sub = rp->add_subscriptions();
        sub->set_name("s");
        sub->set_mode("ANY");
        sub->add_destinations("udp://h:1");
        sub->add_destinations("udp://h:2");
        auto* bare = rp->add_subscriptions();
        bare->set_name("bare");
        bare->set_mode("ALL");
        continue;  // no groups
      }
      for (int g = 0; g < 4; ++g) {
        auto* sg = rp->add_shardgroups();
        sg->set_id(static_cast<std::uint64_t>(g + 1));
        sg->set_starttime(g == 0 ? 0 : -86400'000'000'000 + g);
        sg->set_endtime(1'500'000'000'000'000'000 + g);
        sg->set_deletedat(g == 2 ? 1'600'000'000'000'000'000 : 0);
        if (g == 3) sg->set_truncatedat(1'550'000'000'000'000'000);
        if (g == 1) continue;  // no shards
        for (int s = 0; s < 3; ++s) {
          auto* sh = sg->add_shards();
          sh->set_id(static_cast<std::uint64_t>(100 * g + s));
          if (s == 0) continue;  // no owners
          if (s == 2) {
            sh->add_ownerids(4);
            sh->add_ownerids(5);
          }
          sh->add_owners()->set_nodeid(6);
          sh->add_owners()->set_nodeid(0);
        }
      }
    }
  }
  for (int u = 0; u < 3; ++u) {
    auto* user = pb.add_users();
    user->set_name("user" + std::to_string(u));
    user->set_hash("$2a$10$0123456789012345678901234567890123456789012345678901");
    user->set_admin(u == 0);
    if (u == 2) continue;  // no privileges: an empty table
    auto* p1 = user->add_privileges();
    p1->set_database("db");
    p1->set_privilege(1);
    auto* p2 = user->add_privileges();
    p2->set_database("db");
    p2->set_privilege(2);
    auto* p3 = user->add_privileges();
    p3->set_database("other");
    p3->set_privilege(-1);
  }
  return pb;
}

std::string Bytes(const ::meta::Data& pb) {
  auto b = SerializeMessage(pb);
  EXPECT_TRUE(b.has_value());
  return b.value_or("");
}

// Appends a raw field to an encoding.
std::string WithField(std::string bytes, std::uint32_t number, std::uint32_t wire, std::string_view payload) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream s(&out);
    google::protobuf::io::CodedOutputStream c(&s);
    c.WriteTag(number << 3 | wire);
    if (wire == 2) c.WriteVarint32(static_cast<std::uint32_t>(payload.size()));
    c.WriteRaw(payload.data(), static_cast<int>(payload.size()));
  }
  return bytes + out;
}

TEST(WireDecoder, AgreesWithTheLibraryOnWhatTheNodesSend) {
  ExpectAgrees(Bytes(Varied()), /*must_decode=*/true);
  ::meta::Data minimal;
  minimal.set_term(0);
  minimal.set_index(0);
  minimal.set_clusterid(0);
  minimal.set_maxnodeid(0);
  minimal.set_maxshardgroupid(0);
  minimal.set_maxshardid(0);
  ExpectAgrees(Bytes(minimal), true);

  // Fields this schema version does not know are skipped, in every form;
  // a repeated scalar keeps its last value.
  std::string extra = Bytes(Varied());
  extra = WithField(extra, 50, 0, "\x96\x01");
  extra = WithField(extra, 51, 1, "12345678");
  extra = WithField(extra, 52, 2, "anything");
  extra = WithField(extra, 53, 5, "1234");
  extra = WithField(extra, 1, 0, "\x2a");  // Term again: 42 wins
  ExpectAgrees(extra, true);
  Data d;
  ASSERT_TRUE(DecodeDataFromWire(extra, &d));
  EXPECT_EQ(d.Term, 42u);
}

TEST(WireDecoder, LeavesUnusualMessagesToTheLibrary) {
  const std::string good = Bytes(Varied());
  struct Case {
    const char* name;
    std::string bytes;
  };
  ::meta::Data with_nodes = Varied();
  auto* n = with_nodes.add_datanodes();
  n->set_id(1);
  n->set_host("h:8091");
  ::meta::Data no_term = Varied();
  no_term.clear_term();
  ::meta::Data owner_without_id = Varied();
  owner_without_id.mutable_databases(0)->mutable_retentionpolicies(0)->mutable_shardgroups(0)->mutable_shards(1)
      ->mutable_owners(0)->clear_nodeid();
  std::string partial;
  ASSERT_TRUE(no_term.SerializePartialToString(&partial));
  std::string partial_owner;
  ASSERT_TRUE(owner_without_id.SerializePartialToString(&partial_owner));
  const Case cases[] = {
      {"node lists", Bytes(with_nodes)},
      {"missing required field", partial},
      {"missing field deep down", partial_owner},
      {"term as bytes", WithField(good, 1, 2, "x")},
      {"a group", WithField(good, 60, 3, "") + std::string("\xe4\x03", 2)},
      {"field number 0", good + std::string("\x00\x01", 2)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"length past the end", good + "\xa2\x03\x05" "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    EXPECT_FALSE(DecodeDataFromWire(c.bytes, &d));
    // And the record codec still gives the library's answer.
    Data via;
    const base::Error err = via.UnmarshalBinary(c.bytes);
    EXPECT_EQ(static_cast<bool>(err), !ViaMessages(c.bytes).has_value());
  }

  // A packed owner list: the library reads it; so does the codec.
  std::string packed = std::string("\x08\x01\x10\x01\x18\x01\x38\x00\x40\x00\x48\x00", 12);
  const std::string shard = std::string("\x08\x07\x12\x02\x04\x05", 6);  // ID 7, OwnerIDs packed [4, 5]
  const std::string group = std::string("\x08\x01\x10\x00\x18\x00\x20\x00\x2a", 9) + char(shard.size()) + shard;
  const std::string policy = std::string("\x0a\x01r\x10\x00\x18\x00\x20\x01\x2a", 10) + char(group.size()) + group;
  const std::string db = std::string("\x0a\x01" "d\x12\x00\x1a", 6) + char(policy.size()) + policy;
  packed += std::string("\x2a") + char(db.size()) + db;
  Data d;
  EXPECT_FALSE(DecodeDataFromWire(packed, &d));
  ASSERT_FALSE(d.UnmarshalBinary(packed));
  ASSERT_EQ(d.Databases.size(), 1u);
  const auto& owners = d.Databases[0].RetentionPolicies[0].ShardGroups[0].Shards[0].Owners;
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[1].NodeID, 5u);
}

TEST(WireDecoder, NeverAcceptsWhatTheLibraryRefuses) {
  // Every prefix and a spread of single-byte changes of a varied message.
  const std::string good = Bytes(Varied());
  for (std::size_t len = 0; len < good.size(); ++len) ExpectAgrees(good.substr(0, len), false);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string bad = good;
    bad[x % bad.size()] = static_cast<char>(x >> 56);
    ExpectAgrees(bad, false);
  }
}

}  // namespace
}  // namespace kestrodb::services::meta
