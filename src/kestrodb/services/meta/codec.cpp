/*
 * Carries the meta data between its record types and protobuf bytes. Writing goes through the
 * Marshal overloads, which walk down from Data to shard owners, and then SerializeMessage. Reading
 * goes through ParseMessage, which checks the whole message before an Unmarshal overload touches a
 * record; Data::UnmarshalBinary first tries DecodeDataFromWire and takes this route only when that
 * declines. Marshal appends to repeated fields, so it needs a fresh message. Unmarshal overwrites
 * plain fields but leaves many lists alone when the message has none, so a reused record can keep
 * old entries.
 */
#include "kestrodb/services/meta/codec.h"

#include <climits>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>

#include "kestrodb/services/meta/errors.h"
#include "kestrodb/services/meta/wire_decoder.h"

namespace kestrodb::services::meta {

namespace {

// Unset travels as 0, and 0 comes back unset.
std::int64_t TimeToWire(Time t) { return t.IsZero() ? 0 : t.UnixNano(); }
Time TimeFromWire(std::int64_t ns) { return ns == 0 ? Time() : Time::FromUnixNano(ns); }

// The list rule: a repeated field with elements replaces the list, one
// without leaves it as it was.
template <class Rec, class Msg>
void UnmarshalList(const google::protobuf::RepeatedPtrField<Msg>& in, List<Rec>* out) {
  if (in.empty()) return;
  // The elements are decoded into a new list because nested Unmarshal calls keep what their target
  // holds when a field is empty. Decoding over old elements could leave the shards of a former
  // group in a new group that has none.
  List<Rec> list;
  list.resize(in.size());
  for (int i = 0; i < in.size(); ++i) Unmarshal(in.Get(i), &list[i]);
  *out = std::move(list);
}

}  // namespace

// ---- Marshal ----

void Marshal(const Data& in, ::meta::Data* out) {
  out->set_term(in.Term);
  out->set_index(in.Index);
  out->set_clusterid(in.ClusterID);
  out->mutable_databases()->Reserve(static_cast<int>(in.Databases.size()));
  for (const DatabaseInfo& db : in.Databases) Marshal(db, out->add_databases());
  out->mutable_users()->Reserve(static_cast<int>(in.Users.size()));
  for (const UserInfo& u : in.Users) Marshal(u, out->add_users());
  // Node lists belong to the cluster meta data; the database meta data
  // writes the counter as 0 and no nodes.
  out->set_maxnodeid(0);
  out->set_maxshardgroupid(in.MaxShardGroupID);
  out->set_maxshardid(in.MaxShardID);
}

void Marshal(const NodeInfo& in, ::meta::NodeInfo* out) {
  out->set_id(in.ID);
  out->set_host(in.Host);
  out->set_tcphost(in.TCPHost);
}

void Marshal(const DatabaseInfo& in, ::meta::DatabaseInfo* out) {
  out->set_name(in.Name);
  out->set_defaultretentionpolicy(in.DefaultRetentionPolicy);
  for (const RetentionPolicyInfo& rp : in.RetentionPolicies) {
    Marshal(rp, out->add_retentionpolicies());
  }
  for (const ContinuousQueryInfo& cq : in.ContinuousQueries) {
    Marshal(cq, out->add_continuousqueries());
  }
}

void Marshal(const RetentionPolicyInfo& in, ::meta::RetentionPolicyInfo* out) {
  out->set_name(in.Name);
  out->set_duration(in.Duration);
  out->set_shardgroupduration(in.ShardGroupDuration);
  // The wire field is unsigned 32-bit and the reader widens it to 64 bits, so counts from 0 to
  // 4294967295 come back unchanged.
  out->set_replican(static_cast<std::uint32_t>(in.ReplicaN));
  out->mutable_shardgroups()->Reserve(static_cast<int>(in.ShardGroups.size()));
  for (const ShardGroupInfo& g : in.ShardGroups) Marshal(g, out->add_shardgroups());
  for (const SubscriptionInfo& s : in.Subscriptions) Marshal(s, out->add_subscriptions());
}

void Marshal(const ShardGroupInfo& in, ::meta::ShardGroupInfo* out) {
  out->set_id(in.ID);
  out->set_starttime(TimeToWire(in.StartTime));
  out->set_endtime(TimeToWire(in.EndTime));
  out->set_deletedat(TimeToWire(in.DeletedAt));
  out->mutable_shards()->Reserve(static_cast<int>(in.Shards.size()));
  for (const ShardInfo& s : in.Shards) Marshal(s, out->add_shards());
  // Left out for a group that is not truncated, whereas DeletedAt is written as 0 when unset;
  // Unmarshal asks has_truncatedat before it assigns.
  if (in.Truncated()) out->set_truncatedat(TimeToWire(in.TruncatedAt));
}

void Marshal(const ShardInfo& in, ::meta::ShardInfo* out) {
  out->set_id(in.ID);
  // Owners go out only as owner messages; the plain ownerids list that Unmarshal also reads is not
  // filled here.
  for (const ShardOwner& o : in.Owners) Marshal(o, out->add_owners());
}

void Marshal(const ShardOwner& in, ::meta::ShardOwner* out) { out->set_nodeid(in.NodeID); }

void Marshal(const SubscriptionInfo& in, ::meta::SubscriptionInfo* out) {
  out->set_name(in.Name);
  out->set_mode(in.Mode);
  for (const std::string& d : in.Destinations) out->add_destinations(d);
}

void Marshal(const ContinuousQueryInfo& in, ::meta::ContinuousQueryInfo* out) {
  out->set_name(in.Name);
  out->set_query(in.Query);
}

void Marshal(const UserInfo& in, ::meta::UserInfo* out) {
  out->set_name(in.Name);
  out->set_hash(in.Hash);
  out->set_admin(in.Admin);
  // No table and an empty table give the same message, and Unmarshal turns both into an empty
  // table.
  if (!in.Privileges) return;
  for (const auto& [database, privilege] : *in.Privileges) {
    ::meta::UserPrivilege* p = out->add_privileges();
    p->set_database(database);
    p->set_privilege(static_cast<std::int32_t>(privilege));
  }
}

// ---- Unmarshal ----

void Unmarshal(const ::meta::Data& in, Data* out) {
  out->Term = in.term();
  out->Index = in.index();
  out->ClusterID = in.clusterid();
  // At this level an empty field does replace the list: databases and users are assigned
  // unconditionally, so a snapshot without databases clears those held before. The lists inside a
  // database follow the UnmarshalList rule instead.
  List<DatabaseInfo> databases = List<DatabaseInfo>::Empty();
  databases.resize(in.databases_size());
  for (int i = 0; i < in.databases_size(); ++i) Unmarshal(in.databases(i), &databases[i]);
  out->Databases = std::move(databases);
  List<UserInfo> users = List<UserInfo>::Empty();
  users.resize(in.users_size());
  for (int i = 0; i < in.users_size(); ++i) Unmarshal(in.users(i), &users[i]);
  out->Users = std::move(users);
  out->MaxShardGroupID = in.maxshardgroupid();
  out->MaxShardID = in.maxshardid();
}

void Unmarshal(const ::meta::NodeInfo& in, NodeInfo* out) {
  out->ID = in.id();
  out->Host = in.host();
  out->TCPHost = in.tcphost();
}

void Unmarshal(const ::meta::DatabaseInfo& in, DatabaseInfo* out) {
  out->Name = in.name();
  out->DefaultRetentionPolicy = in.defaultretentionpolicy();
  UnmarshalList(in.retentionpolicies(), &out->RetentionPolicies);
  UnmarshalList(in.continuousqueries(), &out->ContinuousQueries);
}

void Unmarshal(const ::meta::RetentionPolicyInfo& in, RetentionPolicyInfo* out) {
  out->Name = in.name();
  out->Duration = in.duration();
  out->ShardGroupDuration = in.shardgroupduration();
  out->ReplicaN = static_cast<std::int64_t>(in.replican());
  UnmarshalList(in.shardgroups(), &out->ShardGroups);
  UnmarshalList(in.subscriptions(), &out->Subscriptions);
}

void Unmarshal(const ::meta::ShardGroupInfo& in, ShardGroupInfo* out) {
  out->ID = in.id();
  out->StartTime = TimeFromWire(in.starttime());
  out->EndTime = TimeFromWire(in.endtime());
  out->DeletedAt = TimeFromWire(in.deletedat());
  UnmarshalList(in.shards(), &out->Shards);
  // Without the field TruncatedAt keeps its earlier value, while the other three times are
  // overwritten on each call.
  if (in.has_truncatedat()) out->TruncatedAt = TimeFromWire(in.truncatedat());
}

void Unmarshal(const ::meta::ShardInfo& in, ShardInfo* out) {
  out->ID = in.id();
  // With ownerids [4, 5] and owners [{6}] the result is nodes 4 and 5; the early return keeps the
  // second list from replacing them.
  if (in.ownerids_size() > 0) {
    // The older form of the owner list wins when both are present.
    List<ShardOwner> owners;
    owners.resize(in.ownerids_size());
    for (int i = 0; i < in.ownerids_size(); ++i) owners[i].NodeID = in.ownerids(i);
    out->Owners = std::move(owners);
    return;
  }
  UnmarshalList(in.owners(), &out->Owners);
}

void Unmarshal(const ::meta::ShardOwner& in, ShardOwner* out) { out->NodeID = in.nodeid(); }

void Unmarshal(const ::meta::SubscriptionInfo& in, SubscriptionInfo* out) {
  out->Name = in.name();
  out->Mode = in.mode();
  // Strings are not messages with an Unmarshal overload, so the list rule is applied by hand: an
  // empty field keeps the present destinations.
  if (in.destinations_size() > 0) {
    out->Destinations = List<std::string>(
        std::vector<std::string>(in.destinations().begin(), in.destinations().end()));
  }
}

void Unmarshal(const ::meta::ContinuousQueryInfo& in, ContinuousQueryInfo* out) {
  out->Name = in.name();
  out->Query = in.query();
}

void Unmarshal(const ::meta::UserInfo& in, UserInfo* out) {
  out->Name = in.name();
  out->Hash = in.hash();
  out->Admin = in.admin();
  PrivilegeTable table;
  for (const ::meta::UserPrivilege& p : in.privileges()) {
    // If a database name repeats, the later privilege overwrites the earlier one.
    table[p.database()] = static_cast<kestroql::Privilege>(p.privilege());
  }
  out->Privileges = std::move(table);
}

// ---- Bytes ----

base::Error ParseMessage(std::string_view bytes, google::protobuf::MessageLite* msg) {
  // The protobuf parser takes its length as an int, and beyond INT_MAX the cast below would no
  // longer give the real length.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Error::WithCause(
        fmt::format("decoding {}: message too large ({} bytes)", msg->GetTypeName(), bytes.size()),
        ErrMalformedMessage);
  }
  // The library may log (for instance about text fields that are not valid
  // UTF-8 in debug builds); a peer's bad bytes must not reach stderr.
  google::protobuf::LogSilencer silence;
  msg->Clear();
  // The partial form accepts a message that lacks required fields and leaves that case to the next
  // check. Broken bytes and a missing field thus get different causes, and the second error can
  // name the fields.
  if (!msg->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Error::WithCause(
        fmt::format("decoding {}: malformed protobuf message", msg->GetTypeName()),
        ErrMalformedMessage);
  }
  if (!msg->IsInitialized()) {
    return base::Error::WithCause(fmt::format("decoding {}: required field missing: {}",
                                              msg->GetTypeName(),
                                              msg->InitializationErrorString()),
                                  ErrMissingRequiredField);
  }
  return {};
}

base::Result<std::string> SerializeMessage(const google::protobuf::MessageLite& msg) {
  // Checked first so that the caller gets the names of the absent fields; the partial serializer
  // below does not look for them.
  if (!msg.IsInitialized()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("encoding {}: required field missing: {}", msg.GetTypeName(),
                    msg.InitializationErrorString()),
        ErrMissingRequiredField));
  }
  std::string out;
  if (!msg.SerializePartialToString(&out)) {
    return base::Fail(fmt::format("encoding {}: message too large", msg.GetTypeName()));
  }
  return out;
}

base::Result<std::string> Data::MarshalBinary() const {
  // The arena owns the message with its nested parts and frees them together on return; the result
  // is a separate string.
  google::protobuf::Arena arena;
  auto* pb = google::protobuf::Arena::CreateMessage<::meta::Data>(&arena);
  Marshal(*this, pb);
  return SerializeMessage(*pb);
}

base::Error Data::UnmarshalBinary(std::string_view bytes, base::StopCheck* stop) {
  {
    // The common case, straight from the bytes; anything the direct decoder
    // does not take is decoded again below, which also gives the error.
    Data decoded;
    // Decoding goes into a local value that is moved over only on success, so a declined attempt
    // leaves this object as it was.
    if (DecodeDataFromWire(bytes, &decoded, stop)) {
      *this = std::move(decoded);
      return {};
    }
  }
  // A refusal may also mean that a stop was asked for; checking here avoids a second full decode
  // in that case.
  if (base::Stopped(stop)) return base::kErrStopped;
  // A snapshot of a large cluster is megabytes of small messages: let the
  // arena grow in large blocks instead of its default 8 KiB ones.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 * 1024;
  options.max_block_size = 4 * 1024 * 1024;
  google::protobuf::Arena arena(options);
  auto* pb = google::protobuf::Arena::CreateMessage<::meta::Data>(&arena);
  if (base::Error err = ParseMessage(bytes, pb)) return err;
  // Last chance to stop: this object is still untouched, while Unmarshal runs to its end without
  // looking at `stop`.
  if (base::Stopped(stop)) return base::kErrStopped;
  Unmarshal(*pb, this);
  return {};
}

base::Result<std::string> RetentionPolicyInfo::MarshalBinary() const {
  ::meta::RetentionPolicyInfo pb;
  Marshal(*this, &pb);
  return SerializeMessage(pb);
}

// A parse error leaves the policy unchanged. On success, shard groups or subscriptions it already
// holds stay if the message has none, so start from a new policy to get just what the bytes say.
base::Error RetentionPolicyInfo::UnmarshalBinary(std::string_view bytes) {
  google::protobuf::Arena arena;
  auto* pb = google::protobuf::Arena::CreateMessage<::meta::RetentionPolicyInfo>(&arena);
  if (base::Error err = ParseMessage(bytes, pb)) return err;
  Unmarshal(*pb, this);
  return {};
}

// As with a policy, an error changes nothing, and present owners stay if the message names none in
// either form.
base::Error ShardInfo::UnmarshalBinary(std::string_view bytes) {
  ::meta::ShardInfo pb;
  if (base::Error err = ParseMessage(bytes, &pb)) return err;
  Unmarshal(pb, this);
  return {};
}

}  // namespace kestrodb::services::meta
