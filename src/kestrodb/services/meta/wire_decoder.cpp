/*
 * Decodes the protobuf wire bytes of a Data message straight into its records, with a function for
 * each message type. DecodeDataFromWire walks the top-level fields and passes the bytes of nested
 * messages down, and the lower decoders do the same. Decoders with lists walk their message twice,
 * first to count elements and then to fill lists of the right size. A false result travels up to
 * the caller and covers broken input, a stop request and forms left to the library alike; the
 * output may then be partly filled.
 */
#include "kestrodb/services/meta/wire_decoder.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "kestrodb/services/meta/wire_fields.h"

namespace kestrodb::services::meta {

namespace {

using wire::Field;
using wire::ForEachField;  // groups: left to the library
using wire::kBytes;
using wire::kVarint;

// How many times each of the fields 1 to N-1 occurs, so lists are sized once.
template <std::size_t N>
bool Count(std::string_view msg, std::array<std::uint32_t, N>& counts) {
  // Cleared here, so callers can pass an uninitialised array. Numbers from N up are ignored, so N
  // must be above the highest field whose count the caller reads.
  counts.fill(0);
  return ForEachField(msg, [&](const Field& f) {
    if (f.number < N) ++counts[f.number];
    return true;
  });
}

// Tracks the required fields seen: bit n for field n.
struct Required {
  std::uint32_t seen = 0;
  // The shift needs a number below 32. Decoders let unknown fields return before they reach this
  // call, which keeps arbitrary numbers from the input out of it. Marking a field twice changes
  // nothing.
  void Mark(std::uint32_t number) { seen |= 1u << number; }
  bool All(std::uint32_t mask) const { return (seen & mask) == mask; }
};
// Builds the mask for Required::All: fields 1, 2, 3 and 4 give binary 11110, which is 30.
constexpr std::uint32_t Bits(std::initializer_list<std::uint32_t> numbers) {
  std::uint32_t m = 0;
  for (auto n : numbers) m |= 1u << n;
  return m;
}

// A stored 0 stands for the unset time, so the instant 1970-01-01T00:00:00Z itself reads back as
// unset. The cast keeps the bits, so instants before 1970 come out as negative nanoseconds.
Time TimeFromWire(std::uint64_t v) {
  const auto ns = static_cast<std::int64_t>(v);
  return ns == 0 ? Time() : Time::FromUnixNano(ns);
}

// A repeated message field: each element decoded into a fresh record of a
// list sized by `count`. The list is present when it has elements. Each
// element ticks `stop`.
template <class Rec, class DecodeFn>
bool AppendTo(List<Rec>& list, std::uint32_t count, std::string_view bytes, base::StopCheck* stop,
              DecodeFn&& decode) {
  if (base::Tick(stop)) return false;
  // Reserves at the first element only, with the total from the counting pass, so adding the later
  // ones does not move the records already decoded.
  if (list.empty()) list.reserve(count);
  list.emplace_back();
  // Decodes in place. When this fails the half-filled record stays in the list, so the caller must
  // discard the whole result.
  return decode(bytes, &list.back(), stop);
}

// The unused stop parameter gives this the signature AppendTo calls. Other field numbers are
// skipped, and if field 1 repeats, the last value stays.
bool DecodeOwner(std::string_view msg, ShardOwner* out, base::StopCheck*) {
  Required req;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    if (f.number != 1) return true;
    if (f.wire != kVarint) return false;
    out->NodeID = f.varint;
    req.Mark(1);
    return true;
  });
  return ok && req.All(Bits({1}));
}

bool DecodeShard(std::string_view msg, ShardInfo* out, base::StopCheck* stop) {
  std::array<std::uint32_t, 4> counts;
  if (!Count(msg, counts)) return false;
  Required req;
  // The older owner list (field 2) wins when both forms are present.
  const bool by_ids = counts[2] > 0;
  // Since by_ids comes from the counting pass, the choice between the two forms does not depend on
  // field order. With two field 2 entries and one field 3 entry, in whatever order, the shard gets
  // two owners.
  const bool ok = ForEachField(msg, [&](const Field& f) {
    switch (f.number) {
      case 1:
        if (f.wire != kVarint) return false;
        out->ID = f.varint;
        req.Mark(1);
        return true;
      case 2:
        if (f.wire != kVarint) return false;  // packed: left to the library
        if (base::Tick(stop)) return false;
        if (out->Owners.empty()) out->Owners.reserve(counts[2]);
        out->Owners.push_back(ShardOwner{f.varint});
        return true;
      case 3:
        if (f.wire != kBytes) return false;
        if (by_ids) {
          ShardOwner ignored;
          return !base::Tick(stop) && DecodeOwner(f.bytes, &ignored, stop);  // still checked for completeness
        }
        return AppendTo(out->Owners, counts[3], f.bytes, stop, DecodeOwner);
      default:
        return true;
    }
  });
  // Only the ID is required; a shard without owners is accepted.
  return ok && req.All(Bits({1}));
}

bool DecodeGroup(std::string_view msg, ShardGroupInfo* out, base::StopCheck* stop) {
  // Six slots reach field 5, the one list here. Field 6 is a single value and needs no count.
  std::array<std::uint32_t, 6> counts;
  if (!Count(msg, counts)) return false;
  Required req;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    if (f.number > 6) return true;
    if (f.number == 5) {
      return f.wire == kBytes && AppendTo(out->Shards, counts[5], f.bytes, stop, DecodeShard);
    }
    if (f.wire != kVarint) return false;
    switch (f.number) {
      case 1: out->ID = f.varint; break;
      case 2: out->StartTime = TimeFromWire(f.varint); break;
      case 3: out->EndTime = TimeFromWire(f.varint); break;
      case 4: out->DeletedAt = TimeFromWire(f.varint); break;
      case 6: out->TruncatedAt = TimeFromWire(f.varint); break;
    }
    // Field 6 is marked as well but is not in the mask below, so a group without TruncatedAt is
    // complete.
    req.Mark(f.number);
    return true;
  });
  return ok && req.All(Bits({1, 2, 3, 4}));
}

bool DecodeSubscription(std::string_view msg, SubscriptionInfo* out, base::StopCheck* stop) {
  std::array<std::uint32_t, 4> counts;
  if (!Count(msg, counts)) return false;
  Required req;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    if (f.number > 3) return true;
    if (f.wire != kBytes) return false;
    switch (f.number) {
      case 1: out->Name.assign(f.bytes); break;
      case 2: out->Mode.assign(f.bytes); break;
      case 3:
        // Destinations are plain strings without a decoder, so the steps of AppendTo are repeated
        // here: tick, reserve once, append.
        if (base::Tick(stop)) return false;
        if (out->Destinations.empty()) {
          out->Destinations.reserve(counts[3]);
          out->Destinations.MarkPresent();
        }
        out->Destinations.emplace_back(f.bytes);
        break;
    }
    req.Mark(f.number);
    return true;
  });
  return ok && req.All(Bits({1, 2}));
}

bool DecodePolicy(std::string_view msg, RetentionPolicyInfo* out, base::StopCheck* stop) {
  std::array<std::uint32_t, 7> counts;
  if (!Count(msg, counts)) return false;
  Required req;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    switch (f.number) {
      case 1:
        if (f.wire != kBytes) return false;
        out->Name.assign(f.bytes);
        break;
      case 2:
      case 3:
      case 4:
        if (f.wire != kVarint) return false;
        // Durations keep all 64 bits, so negative values survive the cast.
        if (f.number == 2) out->Duration = static_cast<std::int64_t>(f.varint);
        if (f.number == 3) out->ShardGroupDuration = static_cast<std::int64_t>(f.varint);
        // Keeps the low 32 bits and widens them without a sign: a varint with all bits set gives
        // 4294967295, not -1.
        if (f.number == 4) out->ReplicaN = static_cast<std::int64_t>(static_cast<std::uint32_t>(f.varint));
        break;
      case 5:
        // List fields return directly and are not marked, as a policy may have none of them.
        return f.wire == kBytes && AppendTo(out->ShardGroups, counts[5], f.bytes, stop, DecodeGroup);
      case 6:
        return f.wire == kBytes && AppendTo(out->Subscriptions, counts[6], f.bytes, stop, DecodeSubscription);
      default:
        return true;
    }
    req.Mark(f.number);
    return true;
  });
  return ok && req.All(Bits({1, 2, 3, 4}));
}

// Holds no nested records, so stop goes unused; AppendTo has already ticked once for this query.
bool DecodeQuery(std::string_view msg, ContinuousQueryInfo* out, base::StopCheck*) {
  Required req;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    if (f.number > 2) return true;
    if (f.wire != kBytes) return false;
    (f.number == 1 ? out->Name : out->Query).assign(f.bytes);
    req.Mark(f.number);
    return true;
  });
  return ok && req.All(Bits({1, 2}));
}

bool DecodeDatabase(std::string_view msg, DatabaseInfo* out, base::StopCheck* stop) {
  std::array<std::uint32_t, 5> counts;
  if (!Count(msg, counts)) return false;
  Required req;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    if (f.number > 4) return true;
    if (f.wire != kBytes) return false;
    switch (f.number) {
      case 1: out->Name.assign(f.bytes); break;
      case 2: out->DefaultRetentionPolicy.assign(f.bytes); break;
      case 3: return AppendTo(out->RetentionPolicies, counts[3], f.bytes, stop, DecodePolicy);
      case 4: return AppendTo(out->ContinuousQueries, counts[4], f.bytes, stop, DecodeQuery);
    }
    req.Mark(f.number);
    return true;
  });
  return ok && req.All(Bits({1, 2}));
}

bool DecodePrivilege(std::string_view msg, PrivilegeTable& table) {
  Required req;
  // A view into msg, copied only if the table needs a new key. The table is touched after the walk
  // because the two fields may come in either order, and an incomplete entry must not change it.
  std::string_view database;
  std::int32_t privilege = 0;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    if (f.number > 2) return true;
    if (f.number == 1) {
      if (f.wire != kBytes) return false;
      database = f.bytes;
    } else {
      if (f.wire != kVarint) return false;
      // Protobuf writes a negative int32 as a 64-bit varint. Its low 32 bits give the number back:
      // all bits set becomes -1.
      privilege = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.varint));
    }
    req.Mark(f.number);
    return true;
  });
  if (!ok || !req.All(Bits({1, 2}))) return false;
  // A later entry for the same database replaces an earlier one.
  auto it = table.find(database);
  if (it == table.end()) it = table.emplace(std::string(database), kestroql::Privilege{}).first;
  it->second = static_cast<kestroql::Privilege>(privilege);
  return true;
}

bool DecodeUser(std::string_view msg, UserInfo* out, base::StopCheck* stop) {
  Required req;
  // Gathers the entries of this user across repeated fields, so that later ones can replace
  // earlier ones before the table is handed over.
  PrivilegeTable table;
  const bool ok = ForEachField(msg, [&](const Field& f) {
    switch (f.number) {
      case 1:
      case 2:
        if (f.wire != kBytes) return false;
        (f.number == 1 ? out->Name : out->Hash).assign(f.bytes);
        break;
      case 3:
        if (f.wire != kVarint) return false;
        // An Admin value of 0 still marks the field, so a plain user is complete, while a user
        // without the field is refused.
        out->Admin = f.varint != 0;
        break;
      case 4:
        return f.wire == kBytes && !base::Tick(stop) && DecodePrivilege(f.bytes, table);
      default:
        return true;
    }
    req.Mark(f.number);
    return true;
  });
  // The table is always replaced, empty when there are no entries.
  out->Privileges = std::move(table);
  return ok && req.All(Bits({1, 2, 3}));
}

}  // namespace

bool DecodeDataFromWire(std::string_view bytes, Data* out, base::StopCheck* stop) {
  // Checked before either walk: larger input does not fit the signed 32-bit sizes protobuf works
  // with.
  if (bytes.size() > 0x7fffffffu) return false;
  std::array<std::uint32_t, 12> counts;
  if (!Count(bytes, counts)) return false;
  // Node lists belong to the cluster meta data; a message carrying them is
  // left to the library, which checks them for completeness.
  if (counts[4] + counts[10] + counts[11] > 0) return false;
  // Both lists are replaced before the walk, so old contents of out do not remain and a message
  // without databases or users still sets them.
  out->Databases = List<DatabaseInfo>::Empty();
  out->Databases.reserve(counts[5]);
  out->Users = List<UserInfo>::Empty();
  out->Users.reserve(counts[6]);
  Required req;
  const bool ok = ForEachField(bytes, [&](const Field& f) {
    switch (f.number) {
      case 5:
        if (f.wire != kBytes || base::Tick(stop)) return false;
        // The space reserved above covers each element, so the pointer to the new record stays
        // good while it is decoded.
        out->Databases.emplace_back();
        return DecodeDatabase(f.bytes, &out->Databases.back(), stop);
      case 6:
        if (f.wire != kBytes || base::Tick(stop)) return false;
        out->Users.emplace_back();
        return DecodeUser(f.bytes, &out->Users.back(), stop);
      case 1:
      case 2:
      case 3:
      case 7:
      case 8:
      case 9:
        // Field 7 is checked and marked like the others, but its value is not stored. A message
        // without it is still refused.
        if (f.wire != kVarint) return false;
        if (f.number == 1) out->Term = f.varint;
        if (f.number == 2) out->Index = f.varint;
        if (f.number == 3) out->ClusterID = f.varint;
        if (f.number == 8) out->MaxShardGroupID = f.varint;
        if (f.number == 9) out->MaxShardID = f.varint;
        req.Mark(f.number);
        return true;
      default:
        return true;
    }
  });
  // The scalar fields are all required, while databases and users may be absent.
  return ok && req.All(Bits({1, 2, 3, 7, 8, 9}));
}

}  // namespace kestrodb::services::meta
