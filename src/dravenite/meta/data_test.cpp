// Cluster meta data: snapshot codec, nodes, roles, users and permission
// queries.
#include "dravenite/meta/data.h"

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/stop_check.h"
#include "dravenite/meta/errors.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/errors.h"

namespace {

namespace km = kestrodb::services::meta;
using namespace dravenite::meta;
using kestrodb::kestroql::Privilege;
using P = Permission;

// IDs come out in stored order and are not sorted, so comparing the result checks the order of the
// nodes as well.
std::vector<std::uint64_t> Ids(const NodeInfos& nodes) {
  std::vector<std::uint64_t> out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

// Names keep their stored order: the role tests use this to see sorted insertion, the codec tests
// to see message order.
std::vector<std::string> RoleNames(const Data& d) {
  std::vector<std::string> out;
  for (const auto& r : d.Roles) out.push_back(r.Name);
  return out;
}

// A record with something in every part.
Data Sample() {
  Data d;
  d.Term = 2;
  d.Index = 7;
  d.ClusterID = 99;
  d.MaxShardGroupID = 4;
  d.MaxShardID = 5;
  km::DatabaseInfo db;
  db.Name = "db0";
  db.DefaultRetentionPolicy = "rp0";
  km::RetentionPolicyInfo rp;
  rp.Name = "rp0";
  rp.ReplicaN = 1;
  rp.ShardGroupDuration = base::kHour;
  db.RetentionPolicies.push_back(rp);
  d.Databases.push_back(db);
  // Goes into the embedded database record's own user list, which is separate from d.Users, where
  // alice and bob end up below.
  d.Embedded().Users.push_back(km::UserInfo{"dbuser", "h", true, km::PrivilegeTable{{"db0", kestrodb::kestroql::PrivilegeRead}}});
  // EXPECT is used here because gtest's ASSERT macros return without a value, which does not
  // compile in a function that returns Data.
  EXPECT_TRUE(d.CreateMetaNode("m1:8091", "m1:8089").ok());
  EXPECT_TRUE(d.CreateDataNode("d1:8088").ok());
  // Meta and data nodes draw IDs from one counter, so the meta node above took 1 and the data node
  // 2. Shard 5 is recorded as pending on node 2.
  EXPECT_TRUE(d.AddPendingShardOwner(2, 5).ok());
  EXPECT_TRUE(d.CreateRole("readers").ok());
  const std::vector<std::string> members = {"alice", "bob"};
  // The role takes its members by name before either user exists; adding members does not require
  // the users to be there.
  EXPECT_TRUE(d.AddRoleUsers("readers", members).ok());
  EXPECT_TRUE(d.AddRolePermissions("readers", ScopedPermissions{{"db0", {P::ReadData}}}).ok());
  EXPECT_TRUE(d.CreateUser("alice", "$2a$10$hash", ScopedPermissions{{"", {P::ViewAdmin}}}).ok());
  EXPECT_TRUE(d.CreateUser("bob", "$2a$10$other", std::nullopt).ok());
  return d;
}

// ---- Snapshot encoding ----

TEST(DataCodecTest, RoundTrip) {
  Data d = Sample();
  auto bytes = d.MarshalBinary();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  Data back;
  ASSERT_TRUE(back.UnmarshalBinary(*bytes).ok());
  EXPECT_EQ(back, d);
  // These two look at the embedded users and the pending owners directly, so they hold even if
  // operator== were to skip those parts.
  EXPECT_EQ(back.Embedded().Users.size(), 1u);
  EXPECT_EQ(back.DataNodes[0].PendingShardOwners, std::vector<std::uint64_t>{5});
}

// Removing a resource's last permission leaves an empty set under its name in memory, so Find
// still returns a pointer. After a round trip the entry is gone and Find returns null. Code must
// treat both states as "no permissions".
TEST(DataCodecTest, EmptySetOfAResourceDoesNotComeBack) {
  Data d;
  ASSERT_TRUE(d.CreateUser("u", "h", ScopedPermissions{{"db1", {P::ReadData}}}).ok());
  ASSERT_TRUE(d.RemoveUserPermissions("u", ScopedPermissions{{"db1", {P::ReadData}}}).ok());
  ASSERT_NE(d.User("u")->Permissions.Find("db1"), nullptr);
  Data back;
  ASSERT_TRUE(back.UnmarshalBinary(d.MarshalBinary().value()).ok());
  EXPECT_EQ(back.User("u")->Permissions.Find("db1"), nullptr);
  EXPECT_TRUE(back.User("u")->Permissions.empty());
}

TEST(DataCodecTest, EmbeddedBytesAloneGiveEmptyLists) {
  km::Data embedded;
  embedded.Index = 3;
  dinternal::ClusterData msg;
  msg.set_data(embedded.MarshalBinary().value());
  // MaxNodeID is a required field of the message, so it has to be set even when it is 0; without
  // it the decode fails with ErrMissingRequiredField.
  msg.set_maxnodeid(0);
  // Decoding starts from a filled record, so the empty lists below show that a decode replaces the
  // old content and does not merge into it. The index 3 can only come from the embedded bytes.
  Data d = Sample();
  ASSERT_TRUE(d.UnmarshalBinary(km::SerializeMessage(msg).value()).ok());
  EXPECT_TRUE(d.MetaNodes.empty());
  EXPECT_TRUE(d.DataNodes.empty());
  EXPECT_TRUE(d.Roles.empty());
  EXPECT_TRUE(d.Users.empty());
  EXPECT_TRUE(d.Databases.empty());
  EXPECT_EQ(d.MaxNodeID, 0u);
  EXPECT_EQ(d.Index, 3u);
}

TEST(DataCodecTest, BadBodiesLeaveTheRecordUnchanged) {
  dinternal::ClusterData bad_embedded;
  bad_embedded.set_data("not meta data");
  bad_embedded.set_maxnodeid(1);
  struct Case {
    const char* what;
    std::string bytes;
    base::Error cause;
    const char* text;  // whole text when set
  };
  // An empty cause or a null text means that check is skipped. In the truncated body, 0A opens
  // field 1 and 09 promises nine bytes, but only three follow. Its literal is split because "abc"
  // are hex digits and would be read as part of the escape. The lengths 5 and 2 are passed
  // explicitly; for the last body this keeps the zero byte, which would otherwise end the string.
  const Case cases[] = {
      {"embedded bytes", km::SerializeMessage(bad_embedded).value(), base::Error(),
       "unable to unmarshal data"},
      {"truncated body", std::string("\x0A\x09" "abc", 5), km::ErrMalformedMessage, nullptr},
      {"no MaxNodeID", std::string("\x0A\x00", 2), km::ErrMissingRequiredField, nullptr},
  };
  for (const Case& c : cases) {
    Data d = Sample();
    // Taken before the decode, so the comparison at the end catches a decoder that fills in some
    // parts and then fails.
    const Data before = d.Clone();
    base::Error err = d.UnmarshalBinary(c.bytes);
    ASSERT_TRUE(err) << c.what;
    if (c.text != nullptr) {
      EXPECT_EQ(err.Text(), c.text) << c.what;
    }
    if (c.cause) {
      EXPECT_TRUE(err.Is(c.cause)) << c.what << ": " << err.Text();
    }
    EXPECT_EQ(d, before) << c.what;
  }
}

TEST(DataCodecTest, EveryCutOfASnapshotIsHandled) {
  // Each prefix and each one-byte corruption of a real snapshot either
  // decodes or fails with an error value; a failure changes nothing.
  const std::string whole = Sample().MarshalBinary().value();
  const Data before = Sample();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Data d = Sample();
    // An Error converts to true when it holds a failure, so the body runs only for failed decodes.
    // A prefix that happens to decode is accepted with whatever it gives.
    if (d.UnmarshalBinary(std::string_view(whole).substr(0, n))) {
      EXPECT_EQ(d, before) << "prefix " << n;
    }
    std::string flipped = whole;
    // XOR with a nonzero mask changes the byte whatever it was, for example 0A becomes AF, so no
    // round of the loop decodes the intact snapshot.
    flipped[n] = static_cast<char>(flipped[n] ^ 0xA5);
    Data e = Sample();
    if (e.UnmarshalBinary(flipped)) {
      EXPECT_EQ(e, before) << "flip " << n;
    }
  }
}

TEST(DataCodecTest, DecodingKeepsMessageOrder) {
  Data d;
  // The lists are assigned directly because CreateRole would put "a" before "b", and the test
  // needs an unsorted record.
  d.Roles = {RoleInfo{"b", {}, {"y", "x"}}, RoleInfo{"a", {}, {}}};
  Data back;
  ASSERT_TRUE(back.UnmarshalBinary(d.MarshalBinary().value()).ok());
  EXPECT_EQ(RoleNames(back), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(back.Roles[0].Users, (std::vector<std::string>{"y", "x"}));
  // Membership relies on the sender's order: an unsorted list can miss.
  EXPECT_FALSE(back.Roles[0].HasUser("y"));
}

// Protobuf wire writing for bytes the generated messages never write.
std::string Varint(std::uint64_t v) {
  std::string out;
  // Seven bits go out per byte, lowest first, with the high bit set on each byte but the last. For
  // 300 the loop writes AC (the low eight bits of 300 | 0x80) and leaves 2, so the result is AC
  // 02. Zero skips the loop and still gives one byte.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
// Writes one length-delimited field: the tag, which is the number shifted by three with wire type
// 2 in the low bits, then the size, then the bytes. Field(2, "h") gives 12 01 68. Nested calls
// build nested messages.
std::string Field(std::uint32_t number, std::string_view bytes) {
  return Varint((number << 3) | 2) + Varint(bytes.size()) + std::string(bytes);
}

// Lists of any length, in any order and with repeats, decode to what adding
// their entries one at a time gave: each permission set sorted and without
// repeats (merged across entries of the same resource), every other list
// in message order. No set is built one permission at a time, which would
// cost the square of a long descending list.
TEST(DataCodecTest, LongListsInAnyOrderDecodeWhole) {
  constexpr int kN = 20000;
  std::vector<P> ascending;
  // Numbers are cast without asking whether Permission names them; the test expects the decoder to
  // keep every one of them.
  for (int n = 1; n <= kN; ++n) ascending.push_back(static_cast<P>(n));

  km::Data embedded;
  embedded.Index = 1;
  km::DatabaseInfo db;
  db.Name = "db";
  km::RetentionPolicyInfo rp;
  rp.Name = "rp";
  for (std::uint64_t id = kN; id > 0; --id) {
    km::ShardGroupInfo g;
    g.ID = id;
    // Owners are written higher ID first, so sorting them during the decode would show up in the
    // last check of this test.
    g.Shards.push_back(km::ShardInfo{id, {km::ShardOwner{id + 1}, km::ShardOwner{id}}});
    rp.ShardGroups.push_back(g);
  }
  db.RetentionPolicies.push_back(rp);
  embedded.Databases.push_back(db);
  dinternal::ClusterData msg;
  msg.set_data(embedded.MarshalBinary().value());
  msg.set_maxnodeid(0);
  // One scope of descending numbers.
  dinternal::UserInfo* desc = msg.add_users();
  desc->set_name("desc");
  desc->set_hash("h");
  dinternal::ScopedPermission* scope = desc->add_permissions();
  scope->set_resource("");
  for (int n = kN; n > 0; --n) scope->add_permissions(n);
  // A scope per number, two resources taking turns, every number twice.
  dinternal::UserInfo* scopes = msg.add_users();
  scopes->set_name("scopes");
  scopes->set_hash("h");
  // Even numbers go to "db" and odd ones to "", each twice, which makes 40000 entries. They must
  // merge into two sets of 10000 permissions each.
  for (int n = kN; n > 0; --n) {
    for (int twice = 0; twice < 2; ++twice) {
      dinternal::ScopedPermission* one = scopes->add_permissions();
      one->set_resource(n % 2 == 0 ? "db" : "");
      one->add_permissions(n);
    }
  }
  dinternal::ScopedPermission* none = scopes->add_permissions();
  none->set_resource("empty");  // no numbers: no entry
  // A role: descending numbers and members; nodes with descending IDs.
  dinternal::RoleInfo* role = msg.add_roles();
  role->set_name("r");
  dinternal::ScopedPermission* on_db = role->add_permissions();
  on_db->set_resource("db");
  std::vector<std::string> members;
  for (int n = kN; n > 0; --n) {
    on_db->add_permissions(n);
    // Zero padding makes text order equal number order, so these names really are in descending
    // order.
    members.push_back(fmt::format("m{:06}", n));
    role->add_users(members.back());
  }
  std::vector<std::uint64_t> ids, pending;
  for (std::uint64_t id = kN; id > 0; --id) {
    dinternal::NodeInfo* node = msg.add_datanodes();
    node->set_id(id);
    node->set_host("");
    node->add_pendingshardowners(id);
    ids.push_back(id);
  }
  std::string bytes = km::SerializeMessage(msg).value();
  // One more user whose descending numbers come packed.
  std::string packed;
  for (int n = kN; n > 0; --n) packed += Varint(static_cast<std::uint64_t>(n));
  // Protobuf lets fields be appended to a serialized message, and a further field 6 adds one more
  // element to the users. Inside it, field 1 is the name, 2 the hash and 3 a scope, which has its
  // resource in 1 and the packed numbers in 2. It decodes as the third user.
  bytes += Field(6, Field(1, "packed") + Field(2, "h") + Field(3, Field(1, "") + Field(2, packed)));

  // The counter is shared by all sets of the process and other tests may have raised it, so the
  // test compares it before and after the decode and does not expect zero.
  const std::uint64_t moved = PermissionsSet::MovedByAdd();
  Data d;
  ASSERT_TRUE(d.UnmarshalBinary(bytes).ok());
  EXPECT_EQ(PermissionsSet::MovedByAdd(), moved) << "a set was built one permission at a time";

  ASSERT_EQ(d.Users.size(), 3u);
  // Users 0 and 2 carry the same descending numbers, one field per number and packed; both forms
  // must give the same sorted set.
  for (std::size_t i : {0, 2}) {
    const UserInfo& u = d.Users[i];
    ASSERT_EQ(u.Permissions.size(), 1u) << u.Name;
    EXPECT_EQ(u.Permissions.Find("")->list(), ascending) << u.Name;
  }
  EXPECT_EQ(d.Users[2].Name, "packed");
  const ScopedPermissions& merged = d.Users[1].Permissions;
  ASSERT_EQ(merged.size(), 2u);
  std::vector<P> odd, even;
  // Walking the ascending list keeps both halves sorted, so they can be compared directly with the
  // decoded sets.
  for (P p : ascending) (static_cast<int>(p) % 2 == 0 ? even : odd).push_back(p);
  EXPECT_EQ(merged.Find("")->list(), odd);
  EXPECT_EQ(merged.Find("db")->list(), even);
  ASSERT_EQ(d.Roles.size(), 1u);
  EXPECT_EQ(d.Roles[0].Permissions.Find("db")->list(), ascending);
  // Members and node IDs are expected in the descending order they were sent; only the permission
  // sets get sorted.
  EXPECT_EQ(d.Roles[0].Users, members);
  EXPECT_EQ(Ids(d.DataNodes), ids);
  EXPECT_EQ(d.DataNodes.back().PendingShardOwners, std::vector<std::uint64_t>{1});
  const auto& groups = d.Databases.at(0).RetentionPolicies.at(0).ShardGroups;
  ASSERT_EQ(groups.size(), static_cast<std::size_t>(kN));
  EXPECT_EQ(groups.front().ID, static_cast<std::uint64_t>(kN));
  // The last group has ID 1, and its owners were written as id + 1 and then id, hence 2 before 1.
  EXPECT_EQ(groups.back().Shards.at(0).Owners, (km::List<km::ShardOwner>{{2}, {1}}));
}

// Decoding gives up when its stop check says so, wherever it is, and leaves
// the record as it was.
TEST(DataCodecTest, DecodingStopsWhenAsked) {
  Data big = Sample();
  // The count is tied to kEvery, so the snapshot stays several times that size if the constant
  // changes.
  for (int i = 0; i < 3 * static_cast<int>(base::StopCheck::kEvery); ++i) {
    ASSERT_TRUE(big.CreateUser(fmt::format("user{:06}", i), "h", ScopedPermissions{{"", {P::ReadData}}}).ok());
  }
  const std::string bytes = big.MarshalBinary().value();
  std::atomic<bool> closing{false};
  // With no deadline and a false flag this check never asks to stop, which shows that passing a
  // check does not alter a full decode.
  base::StopCheck open(std::nullopt, &closing);
  Data d;
  ASSERT_TRUE(d.UnmarshalBinary(bytes, &open).ok());
  EXPECT_EQ(d, big);

  closing = true;
  // The two ways to be stopped: a raised closing flag without a deadline, and a deadline that has
  // already come without a flag.
  for (base::StopCheck stop : {base::StopCheck(std::nullopt, &closing),
                               base::StopCheck(base::StopCheck::Clock::now(), nullptr)}) {
    Data kept = Sample();
    // Plain equality, not Is, expects kErrStopped itself and no wrapped error.
    EXPECT_EQ(kept.UnmarshalBinary(bytes, &stop), base::kErrStopped);
    EXPECT_EQ(kept, Sample());
  }
}

TEST(DataCodecTest, CloneSharesNothing) {
  Data d = Sample();
  Data c = d.Clone();
  // Each change below reaches into a different nested container of the copy. One that both records
  // shared would make d differ from a fresh Sample().
  c.DataNodes[0].PendingShardOwners.push_back(9);
  c.Roles[0].Users.push_back("zed");
  c.Roles[0].Permissions.Add("db0", {P::WriteData});
  c.Users[0].Permissions.Add("", {P::Monitor});
  c.Databases[0].Name = "changed";
  c.Embedded().Users[0].Name = "changed";
  EXPECT_EQ(d, Sample());
}

// ---- Nodes ----

TEST(DataNodesTest, IdsComeFromOneCounter) {
  Data d;
  ASSERT_TRUE(d.CreateMetaNode("m1:8091", "m1:8089").ok());
  // A known HTTP address makes the call succeed without adding a node, even though the TCP address
  // differs, and the counter stays at 1.
  ASSERT_TRUE(d.CreateMetaNode("m1:8091", "other:1").ok());  // same HTTP address
  EXPECT_EQ(d.MaxNodeID, 1u);
  ASSERT_TRUE(d.CreateDataNode("d:8088").ok());
  ASSERT_TRUE(d.CreateDataNode("d:8088").ok());
  EXPECT_EQ(Ids(d.DataNodes), std::vector<std::uint64_t>{2});
  ASSERT_TRUE(d.CreateMetaNode("m3:8091", "m3:8089").ok());
  EXPECT_EQ(d.MetaNode(3)->Host, "m3:8091");
  // Deleting node 3 does not give its ID back, so the next node gets 4. Reusing an ID could attach
  // old references to a new node.
  ASSERT_TRUE(d.DeleteMetaNode(3).ok());
  ASSERT_TRUE(d.CreateDataNode("d4:8088").ok());
  EXPECT_EQ(Ids(d.DataNodes), (std::vector<std::uint64_t>{2, 4}));
  // CreateDataNode takes only a TCP address, so Host stays empty.
  EXPECT_EQ(d.DataNode(2)->Host, "");
}

TEST(DataNodesTest, TcpAddressesAreNotShared) {
  Data d;
  ASSERT_TRUE(d.CreateMetaNode("m:8091", "shared:8089").ok());
  ASSERT_TRUE(d.CreateDataNode("data:8088").ok());
  EXPECT_EQ(d.CreateMetaNode("m2:8091", "data:8088"), ErrDataNodeExists);
  EXPECT_EQ(ErrDataNodeExists.Text(), "data node already exists");
  EXPECT_EQ(d.CreateDataNode("shared:8089"), ErrMetaNodeExists);
  EXPECT_EQ(ErrMetaNodeExists.Text(), "meta node already exists");
  // The two refused calls used up no ID: the counter still stands at the two nodes that were
  // created.
  EXPECT_EQ(d.MaxNodeID, 2u);
}

TEST(DataNodesTest, SetMetaNode) {
  Data d;
  ASSERT_TRUE(d.SetMetaNode("a:1", "a:2").ok());
  EXPECT_EQ(Ids(d.MetaNodes), std::vector<std::uint64_t>{1});
  // With exactly one meta node the call replaces both addresses and keeps ID 1; with none, as
  // above, it creates the node. With two it fails and changes nothing.
  ASSERT_TRUE(d.SetMetaNode("b:1", "b:2").ok());
  EXPECT_EQ(d.MetaNodes[0], (NodeInfo{1, "b:1", "b:2", {}}));
  ASSERT_TRUE(d.CreateMetaNode("c:1", "c:2").ok());
  base::Error err = d.SetMetaNode("x:1", "x:2");
  EXPECT_EQ(err.Text(), "can't set meta node when there are more than 1 in the metastore");
  EXPECT_EQ(d.MetaNodes[0].Host, "b:1");
}

TEST(DataNodesTest, DeleteAndUpdateErrors) {
  Data d;
  ASSERT_TRUE(d.CreateMetaNode("a:1", "a:2").ok());
  ASSERT_TRUE(d.CreateDataNode("d:1").ok());
  EXPECT_EQ(d.DeleteMetaNode(0), ErrNodeIDRequired);
  EXPECT_EQ(ErrNodeIDRequired.Text(), "node id must be greater than 0");
  EXPECT_EQ(d.DeleteMetaNode(2), ErrNodeNotFound);  // a data node's ID
  // ID 1 belongs to the meta node. Although both kinds share one counter, each call looks only
  // among its own kind.
  EXPECT_EQ(d.UpdateDataNode(1, "x:1"), ErrNodeNotFound);
  ASSERT_TRUE(d.UpdateDataNode(2, "d:9").ok());
  EXPECT_EQ(d.DataNode(2)->TCPHost, "d:9");
  EXPECT_EQ(d.MetaNodes.size(), 1u);
}

// ---- Roles ----

TEST(DataRolesTest, CreateKeepsNamesSortedAndUnique) {
  Data d;
  EXPECT_EQ(d.CreateRole(""), ErrRoleNameRequired);
  for (const char* n : {"b", "a", "c"}) ASSERT_TRUE(d.CreateRole(n).ok());
  ASSERT_TRUE(d.AddRolePermissions("a", ScopedPermissions{{"", {P::Monitor}}}).ok());
  // Creating a role that exists succeeds and leaves it as it is; the permission added above must
  // survive.
  ASSERT_TRUE(d.CreateRole("a").ok());
  EXPECT_EQ(RoleNames(d), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(d.Role("a")->Permissions.empty());
  // For an absent name, role() returns a null pointer and the position where the name would be
  // inserted: "bb" belongs between "b" and "c", which is 2.
  auto [pos, r] = d.role("bb");
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(r, nullptr);

  // The new name sorts last, so the role has to move from the front to the end. Left in place, it
  // would break the order that lookups by name rely on.
  ASSERT_TRUE(d.ChangeRoleName("a", "z").ok());
  for (const char* n : {"b", "c", "z"}) EXPECT_NE(d.Role(n), nullptr) << n;
  EXPECT_EQ(d.Role("a"), nullptr);
  d.DropRole("b");
  d.DropRole("absent");
  EXPECT_EQ(RoleNames(d), (std::vector<std::string>{"c", "z"}));
}

TEST(DataRolesTest, AbsentRoleFailsEveryChange) {
  Data d;
  const std::vector<std::string> users = {"u"};
  const ScopedPermissions perms{{"", {P::ReadData}}};
  EXPECT_EQ(d.AddRoleUsers("r", users), ErrRoleNotFound);
  EXPECT_EQ(d.RemoveRoleUsers("r", users), ErrRoleNotFound);
  EXPECT_EQ(d.AddRolePermissions("r", perms), ErrRoleNotFound);
  EXPECT_EQ(d.RemoveRolePermissions("r", perms), ErrRoleNotFound);
  EXPECT_EQ(d.ChangeRoleName("r", "s"), ErrRoleNotFound);
  // None of the failed calls may create the role on the way.
  EXPECT_TRUE(d.Roles.empty());
}

// ---- Users ----

TEST(DataUsersTest, CreateChecksInOrder) {
  Data d;
  // Both arguments are empty here, and the name is the one reported, so it is checked before the
  // hash.
  EXPECT_EQ(d.CreateUser("", "", std::nullopt), ErrUsernameRequired);
  EXPECT_EQ(d.CreateUser("u", "", std::nullopt), ErrPasswordHashRequired);
  ASSERT_TRUE(d.CreateUser("u", "h", std::nullopt).ok());
  EXPECT_EQ(d.CreateUser("u", "h2", std::nullopt), ErrUserExists);
  EXPECT_FALSE(d.CreateUser("u", "h2", std::nullopt) == km::ErrUserExists);
  // The refused second CreateUser must not overwrite the stored hash.
  EXPECT_EQ(d.User("u")->Hash, "h");
  for (const char* n : {"c", "a", "b"}) ASSERT_TRUE(d.CreateUser(n, "h", std::nullopt).ok());
  std::vector<std::string> names;
  for (const auto& u : d.Users) names.push_back(u.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "u"}));
}

TEST(DataUsersTest, DropRemovesMemberships) {
  Data d = Sample();
  ASSERT_TRUE(d.CreateRole("writers").ok());
  const std::vector<std::string> members = {"alice"};
  ASSERT_TRUE(d.AddRoleUsers("writers", members).ok());
  d.DropUser("alice");
  EXPECT_EQ(d.User("alice"), nullptr);
  EXPECT_FALSE(d.Role("readers")->HasUser("alice"));
  EXPECT_TRUE(d.Role("readers")->HasUser("bob"));
  // Losing its last member does not remove a role; "writers" stays with an empty list.
  EXPECT_TRUE(d.Role("writers")->Users.empty());
  d.DropUser("nobody");
  EXPECT_EQ(d.Users.size(), 1u);
}

TEST(DataUsersTest, AbsentUserErrors) {
  Data d;
  const ScopedPermissions perms{{"", {P::ReadData}}};
  EXPECT_EQ(d.SetUserPassword("u", "h"), ErrUserNotFound);
  EXPECT_EQ(d.AddUserPermissions("u", perms), ErrUserNotFound);
  EXPECT_EQ(d.RemoveUserPermissions("u", perms), ErrUserNotFound);
  EXPECT_EQ(d.UserPermissions("u").error(), ErrUserNotFound);
  EXPECT_EQ(d.UserPrivileges("u").error(), ErrUserNotFound);
  EXPECT_EQ(d.UserPrivilege("u", "db").error(), ErrUserNotFound);
  // Even an empty request is refused for an unknown user, while an existing user is granted it.
  EXPECT_FALSE(d.Authorized("u", ScopedPermissions{}));
}

// ---- Permission queries ----

TEST(DataPermissionsTest, PrivilegesFromReadAndWrite) {
  Data d;
  // Read with write gives All for "db1", and read gives Read for "", where Monitor adds nothing.
  // "db3" has neither and gets no entry. The write on "db4" comes from the role added below.
  ASSERT_TRUE(d.CreateUser("u", "h", ScopedPermissions{{"db1", {P::ReadData, P::WriteData}},
                                                       {"", {P::ReadData, P::Monitor}},
                                                       {"db3", {P::Monitor}}})
                  .ok());
  ASSERT_TRUE(d.CreateRole("w").ok());
  const std::vector<std::string> members = {"u"};
  ASSERT_TRUE(d.AddRoleUsers("w", members).ok());
  ASSERT_TRUE(d.AddRolePermissions("w", ScopedPermissions{{"db4", {P::WriteData}}}).ok());
  auto privs = d.UserPrivileges("u");
  ASSERT_TRUE(privs.has_value());
  const std::map<std::string, Privilege> want = {{"", kestrodb::kestroql::PrivilegeRead},
                                                 {"db1", kestrodb::kestroql::PrivilegeAll},
                                                 {"db4", kestrodb::kestroql::PrivilegeWrite}};
  EXPECT_EQ(*privs, want);
  // Only the named database's own set counts.
  EXPECT_EQ(d.UserPrivilege("u", "db2").value(), std::nullopt);
  // UserPrivilege returns an optional inside a result: an unknown user is an error, while a known
  // user without read or write on the database gets nullopt.
  EXPECT_EQ(d.UserPrivilege("u", "db1").value(), kestrodb::kestroql::PrivilegeAll);
  // The result is the caller's.
  auto perms = d.UserPermissions("u").value();
  perms.Add("db9", {P::ReadData});
  EXPECT_EQ(d.User("u")->Permissions.Find("db9"), nullptr);
}

TEST(DataPermissionsTest, AuthorizedThroughOwnOrRolePermissions) {
  Data d;
  ASSERT_TRUE(d.CreateUser("u", "h", ScopedPermissions{{"db1", {P::ReadData}}}).ok());
  ASSERT_TRUE(d.CreateUser("v", "h", std::nullopt).ok());
  ASSERT_TRUE(d.CreateRole("all").ok());
  const std::vector<std::string> members = {"u"};
  ASSERT_TRUE(d.AddRoleUsers("all", members).ok());
  ASSERT_TRUE(d.AddRolePermissions("all", ScopedPermissions{{"", {P::WriteData}}}).ok());
  EXPECT_TRUE(d.Authorized("u", ScopedPermissions{{"db7", {P::WriteData}}}));
  // A request may be met from several sources together: read comes from the user's own "db1" set
  // and write from the role's "" set, which counts for any database here.
  EXPECT_TRUE(d.Authorized("u", ScopedPermissions{{"db1", {P::ReadData, P::WriteData}}}));
  // The user's read covers only "db1", and the role's "" set holds only write, so nothing grants
  // read on "db2".
  EXPECT_FALSE(d.Authorized("u", ScopedPermissions{{"db2", {P::ReadData}}}));
  EXPECT_FALSE(d.Authorized("v", ScopedPermissions{{"db7", {P::WriteData}}}));
  EXPECT_TRUE(d.Authorized("v", ScopedPermissions{}));
  EXPECT_FALSE(d.Authorized("nobody", ScopedPermissions{}));
}

}  // namespace
