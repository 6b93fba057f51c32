#include "dravenite/meta/snapshot_charge.h"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "dravenite/meta/data.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/wire_fields.h"

namespace dravenite::meta {
namespace {

namespace km = kestrodb::services::meta;

// The heap chunk the C library's allocator takes for a request of n bytes
// (its header and 16-byte rounding, 32 bytes at least).
constexpr std::size_t Chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

// The heap block of a std::string of n bytes (short ones live inside it).
constexpr std::size_t StringHeap(std::size_t n) { return n > 15 ? Chunk(n + 1) : 0; }

// A map entry: the tree node's links and colour, then the key and value.
template <class Map>
constexpr std::size_t MapNode() {
  return Chunk(32 + sizeof(typename Map::value_type));
}

// `decoding` is what an entry takes while it is decoded, `kept` what its
// record keeps. An entry of the database meta data also has `direct`: what it
// takes when that meta data is decoded straight from the bytes (see
// DataEntry).
struct Cost {
  std::size_t decoding = 0;
  std::size_t kept = 0;
  std::size_t direct = 0;
};

// The cluster lists are decoded through protobuf messages made one by one
// on the heap: a message, its slot in its parent's pointer list (which grows
// by doubling, the old array live while the new one fills) and its record,
// plus the block of the record's own lists.
template <class Message>
constexpr Cost ClusterEntry(std::size_t record) {
  return {Chunk(sizeof(Message)) + 24 + record + 32, record + 32, 0};
}

// The database meta data is decoded straight into its records (sized once,
// so `direct` is the record and its lists' block). What that decoder does not
// take (kestrodb::services::meta::DecodeDataFromWire: other wire forms,
// missing fields, node lists) goes through messages on an arena, which keeps
// the arrays its lists outgrow and may leave up to as much again unused at
// the end of its blocks; the walk tells which way the bytes take.
template <class Message>
constexpr Cost DataEntry(std::size_t record) {
  return {2 * sizeof(Message) + 64 + record + 32, record + 32, record + 48};
}

enum Type : int {
  kCluster,
  kNode,
  kRole,
  kUser,
  kPermission,
  kData,
  kDataNode,
  kDatabase,
  kPolicy,
  kGroup,
  kShard,
  kSubscription,
  kOwner,
  kQuery,
  kDataUser,
  kPrivilege,
  kNone,
};

constexpr Cost kEntries[] = {
    {Chunk(sizeof(dinternal::ClusterData)), 0},
    ClusterEntry<dinternal::NodeInfo>(sizeof(NodeInfo)),
    ClusterEntry<dinternal::RoleInfo>(sizeof(RoleInfo)),
    ClusterEntry<dinternal::UserInfo>(sizeof(UserInfo)),
    ClusterEntry<dinternal::ScopedPermission>(MapNode<ScopedPermissions::Map>()),
    {2 * sizeof(::meta::Data), 0, 0},
    DataEntry<::meta::NodeInfo>(0),  // read, never kept
    DataEntry<::meta::DatabaseInfo>(sizeof(km::DatabaseInfo)),
    DataEntry<::meta::RetentionPolicyInfo>(sizeof(km::RetentionPolicyInfo)),
    DataEntry<::meta::ShardGroupInfo>(sizeof(km::ShardGroupInfo)),
    DataEntry<::meta::ShardInfo>(sizeof(km::ShardInfo)),
    DataEntry<::meta::SubscriptionInfo>(sizeof(km::SubscriptionInfo)),
    DataEntry<::meta::ShardOwner>(sizeof(km::ShardOwner)),
    DataEntry<::meta::ContinuousQueryInfo>(sizeof(km::ContinuousQueryInfo)),
    DataEntry<::meta::UserInfo>(sizeof(km::UserInfo)),
    DataEntry<::meta::UserPrivilege>(MapNode<km::PrivilegeTable>()),
};

static_assert(std::size(kEntries) == kNone);

// One number of a repeated number field (permissions, owner and pending
// owner IDs; a packed list holds one per byte at most): its place in the
// message's array and in the record's list, both grown by doubling. The
// database meta data's arrays live on the arena (see DataEntry).
constexpr Cost kClusterNumber{48, 16, 0};
constexpr Cost kDataNumber{96, 16, 16};

// A string: the message's string object and copy, and the record's copy.
constexpr Cost String(std::size_t n) { return {64 + 2 * StringHeap(n), StringHeap(n), StringHeap(n)}; }
// An element of a repeated string field adds its slot in the message's list
// and the record's string object.
constexpr Cost kListedString{64 + 32, 32, 48};

// A field the schema does not name, or names with another wire type: the
// decoder's messages keep it aside until they go (its entry, the set that
// holds the entries and, for a length-delimited one, a copy of its bytes).
constexpr std::size_t kUnknownField = 128;
constexpr std::size_t UnknownBytes(std::size_t n) { return kUnknownField + 64 + Chunk(n + 1); }

// What every decoding holds besides its entries: the first arena blocks,
// the records' roots and the decoder's temporaries; what every cached record
// holds besides its entries.
constexpr std::size_t kDecodingBase = 256 << 10;
constexpr std::size_t kKeptBase = 4 << 10;

enum class Kind { kMessage, kString, kListedString, kNumbers, kEmbedded };

struct Field {
  std::uint32_t number;
  Kind kind;
  Type type;  // of a message
};

// The fields that allocate; the other named fields are single numbers,
// which live in their message. A number's wire type is 0 (varint), a
// string's, message's or packed list's 2.
struct Schema {
  const Field* fields;
  std::size_t count;
  std::uint32_t numbers;   // bit n: field n is a single number
  std::uint32_t required;  // bit n: field n must be present
};

constexpr std::uint32_t Bits(std::initializer_list<std::uint32_t> numbers) {
  std::uint32_t m = 0;
  for (auto n : numbers) m |= 1u << n;
  return m;
}

constexpr Field kClusterFields[] = {{1, Kind::kEmbedded, kData},  {3, Kind::kMessage, kNode},
                                    {4, Kind::kMessage, kNode},   {5, Kind::kMessage, kRole},
                                    {6, Kind::kMessage, kUser}};
constexpr Field kNodeFields[] = {{2, Kind::kString, kNone}, {3, Kind::kString, kNone}, {4, Kind::kNumbers, kNone}};
constexpr Field kRoleFields[] = {
    {1, Kind::kString, kNone}, {2, Kind::kMessage, kPermission}, {3, Kind::kListedString, kNone}};
constexpr Field kUserFields[] = {
    {1, Kind::kString, kNone}, {2, Kind::kString, kNone}, {3, Kind::kMessage, kPermission}};
constexpr Field kPermissionFields[] = {{1, Kind::kString, kNone}, {2, Kind::kNumbers, kNone}};
constexpr Field kDataFields[] = {{4, Kind::kMessage, kDataNode},
                                 {5, Kind::kMessage, kDatabase},
                                 {6, Kind::kMessage, kDataUser},
                                 {10, Kind::kMessage, kDataNode},
                                 {11, Kind::kMessage, kDataNode}};
constexpr Field kDataNodeFields[] = {{2, Kind::kString, kNone}, {3, Kind::kString, kNone}};
constexpr Field kDatabaseFields[] = {{1, Kind::kString, kNone},
                                     {2, Kind::kString, kNone},
                                     {3, Kind::kMessage, kPolicy},
                                     {4, Kind::kMessage, kQuery}};
constexpr Field kPolicyFields[] = {
    {1, Kind::kString, kNone}, {5, Kind::kMessage, kGroup}, {6, Kind::kMessage, kSubscription}};
constexpr Field kGroupFields[] = {{5, Kind::kMessage, kShard}};
constexpr Field kShardFields[] = {{2, Kind::kNumbers, kNone}, {3, Kind::kMessage, kOwner}};
constexpr Field kSubscriptionFields[] = {
    {1, Kind::kString, kNone}, {2, Kind::kString, kNone}, {3, Kind::kListedString, kNone}};
constexpr Field kQueryFields[] = {{1, Kind::kString, kNone}, {2, Kind::kString, kNone}};
constexpr Field kDataUserFields[] = {
    {1, Kind::kString, kNone}, {2, Kind::kString, kNone}, {4, Kind::kMessage, kPrivilege}};
constexpr Field kPrivilegeFields[] = {{1, Kind::kString, kNone}};

template <std::size_t N>
constexpr Schema Of(const Field (&fields)[N], std::uint32_t numbers, std::uint32_t required) {
  return {fields, N, numbers, required};
}

constexpr Schema kSchemas[] = {
    Of(kClusterFields, Bits({2}), Bits({1, 2})),
    Of(kNodeFields, Bits({1}), Bits({1, 2})),
    Of(kRoleFields, 0, Bits({1})),
    Of(kUserFields, 0, Bits({1, 2})),
    Of(kPermissionFields, 0, Bits({1})),
    Of(kDataFields, Bits({1, 2, 3, 7, 8, 9}), Bits({1, 2, 3, 7, 8, 9})),
    Of(kDataNodeFields, Bits({1}), Bits({1, 2})),
    Of(kDatabaseFields, 0, Bits({1, 2})),
    Of(kPolicyFields, Bits({2, 3, 4}), Bits({1, 2, 3, 4})),
    Of(kGroupFields, Bits({1, 2, 3, 4, 6}), Bits({1, 2, 3, 4})),
    Of(kShardFields, Bits({1}), Bits({1})),
    Of(kSubscriptionFields, 0, Bits({1, 2})),
    {nullptr, 0, Bits({1}), Bits({1})},  // owner
    Of(kQueryFields, 0, Bits({1, 2})),
    Of(kDataUserFields, Bits({3}), Bits({1, 2, 3})),
    Of(kPrivilegeFields, Bits({2}), Bits({1, 2})),
};

static_assert(std::size(kSchemas) == kNone);

bool InData(Type t) { return t >= kData; }

class Walker {
 public:
  Cost cluster;     // the snapshot's own lists; `direct` unused
  Cost data;        // the embedded database meta data
  bool via_messages = false;  // the database meta data is decoded through messages

  // Counts message `type` held in `msg`, its entry included. False when the
  // bytes do not read as a message (what was read is counted; the caller
  // counts the rest) or lack a field the message requires.
  bool Walk(Type type, std::string_view msg) {
    Add(type, kEntries[type]);
    if (type == kDataNode) via_messages = true;  // node lists are not read directly
    const Schema& schema = kSchemas[type];
    std::uint32_t seen = 0;
    const bool read = km::wire::ForEachField<true>(msg, [&](const km::wire::Field& f) {
      if (f.wire == km::wire::kStartGroup || f.wire == km::wire::kEndGroup) {
        // A group's start or end: its fields follow at this level and are
        // counted one by one.
        Odd(type);
        Unknown(type, f.wire, {});
        return true;
      }
      if (f.number < 32) seen |= 1u << f.number;
      Count(type, schema, f.number, f.wire, f.bytes);
      return true;
    });
    if (!read || (seen & schema.required) != schema.required) return Odd(type);
    return true;
  }

 private:
  void Add(Type type, const Cost& c, std::size_t times = 1) {
    Cost& to = InData(type) ? data : cluster;
    to.decoding += c.decoding * times;
    to.kept += c.kept * times;
    to.direct += c.direct * times;
  }

  // Something the direct decoder of the database meta data does not take.
  bool Odd(Type type) {
    if (InData(type)) via_messages = true;
    return false;
  }

  void Unknown(Type type, std::uint32_t wire, std::string_view bytes) {
    Add(type, Cost{wire == 2 ? UnknownBytes(bytes.size()) : kUnknownField, 0, 0});
  }

  void Count(Type type, const Schema& schema, std::uint32_t number, std::uint32_t wire, std::string_view bytes) {
    const Field* field = nullptr;
    for (std::size_t i = 0; i < schema.count; ++i) {
      if (schema.fields[i].number == number) field = &schema.fields[i];
    }
    if (field == nullptr) {
      const bool named_number = number < 32 && (schema.numbers & (1u << number)) != 0;
      if (named_number && wire != 0) Odd(type);
      if (!(named_number && wire == 0)) Unknown(type, wire, bytes);
      return;
    }
    const Cost number_cost = InData(type) ? kDataNumber : kClusterNumber;
    if (field->kind == Kind::kNumbers && wire == 0) {
      Add(type, number_cost);
      return;
    }
    if (wire != 2) {
      Odd(type);
      Unknown(type, wire, bytes);
      return;
    }
    switch (field->kind) {
      case Kind::kNumbers:
        Odd(type);  // packed
        Add(type, number_cost, bytes.size());  // a byte per number at least
        return;
      case Kind::kString:
        Add(type, String(bytes.size()));
        return;
      case Kind::kListedString:
        Add(type, String(bytes.size()));
        Add(type, kListedString);
        return;
      case Kind::kEmbedded:
        // The message's copy of the bytes, then what they decode into.
        Add(type, Cost{64 + Chunk(bytes.size() + 1), 0, 0});
        if (!Walk(field->type, bytes)) Unknown(field->type, 2, bytes);
        return;
      case Kind::kMessage:
        if (!Walk(field->type, bytes)) Unknown(field->type, 2, bytes);
        return;
    }
  }
};

}  // namespace

SnapshotCharge ChargeSnapshot(std::string_view snapshot) {
  Walker w;
  // Bytes that stop reading part way are refused by the decoder where they
  // stop; what was counted up to there bounds what it made of them.
  (void)w.Walk(kCluster, snapshot);
  SnapshotCharge out;
  out.decoding = Chunk(snapshot.size() + 1) + kDecodingBase + w.cluster.decoding +
                 (w.via_messages ? w.data.decoding : w.data.direct);
  out.kept = kKeptBase + w.cluster.kept + w.data.kept;
  return out;
}

std::size_t SnapshotDecodingBytes(std::string_view snapshot) { return ChargeSnapshot(snapshot).decoding; }

std::size_t SnapshotKeptBytes(std::string_view snapshot) { return ChargeSnapshot(snapshot).kept; }

}  // namespace dravenite::meta
