/*
 * Turns JSON replies into control records and records back into JSON text. Reading is
 * table-driven: a Decode function parses the text, then ReadRecord or ReadList walks the value and
 * hands each known key to the reader its field table names, nested lists going through the same
 * two templates. The first reader to fail stops the walk, and the half-filled record is dropped
 * with it. Writing goes through the to_json overloads, which the JSON library finds by argument
 * type, and ends in Dump. The ordered JSON type keeps keys in insertion order, which fixes the
 * order of the output.
 */
#include "dravenite/meta/control/json.h"

#include "base/ascii.h"
#include "dravenite/meta/errors.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravenite::meta::control {
namespace {

using Json = nlohmann::ordered_json;

// The type name comes from the JSON library, so a list given for "addr" reads: cannot read string
// "addr" from a JSON array.
base::Error TypeError(std::string_view key, std::string_view want, const Json& got) {
  return base::Error::New(fmt::format("json: cannot read {} \"{}\" from a JSON {}", want, key, got.type_name()));
}


// Field readers. A null leaves the field as it is.

base::Error ReadString(std::string_view key, const Json& j, std::string& out) {
  // An empty Error means success here and in the other readers; callers test it as a bool.
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(key, "string", j);
  out = j.get_ref<const std::string&>();
  return {};
}

base::Error ReadUint(std::string_view key, const Json& j, std::uint64_t& out) {
  if (j.is_null()) return {};
  // The parser stores a plain non-negative integer as unsigned, a negative one as signed, and a
  // fraction, an exponent or a value above 64 bits as floating point. So -5, 1e3 and
  // 18446744073709551616 are all refused here instead of being converted.
  if (!j.is_number_unsigned()) {
    if (j.is_number()) return base::Error::New(fmt::format("json: \"{}\" is not an unsigned 64-bit integer: {}", key, j.dump()));
    return TypeError(key, "number", j);
  }
  out = j.get<std::uint64_t>();
  return {};
}

base::Error ReadInt(std::string_view key, const Json& j, std::int64_t& out) {
  if (j.is_null()) return {};
  // is_number_integer is also true for unsigned values, so the second test keeps this branch to
  // numbers stored as signed, which always fit.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return {};
  }
  // Non-negative literals such as 2 arrive as unsigned and need a range check before the cast:
  // 9223372036854775807 passes, 9223372036854775808 falls through to the error below.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(j.get<std::uint64_t>());
    return {};
  }
  if (j.is_number()) return base::Error::New(fmt::format("json: \"{}\" is not a 64-bit integer: {}", key, j.dump()));
  return TypeError(key, "number", j);
}

// An unsigned 64-bit number written as a JSON string of decimal digits.
base::Error ReadDecimalString(std::string_view key, const Json& j, std::uint64_t& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(key, "decimal string", j);
  const std::string& s = j.get_ref<const std::string&>();
  auto bad = [&] { return base::Error::New(fmt::format("json: \"{}\" is not an unsigned 64-bit decimal string: \"{}\"", key, s)); };
  // Without this test the loop would run zero times and an empty string would read as ID 0.
  if (s.empty()) return bad();
  std::uint64_t v = 0;
  for (char c : s) {
    // Signs, spaces and letters are refused, while leading zeros pass: "007" gives 7.
    if (c < '0' || c > '9') return bad();
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a final digit 5 gives a limit of that same number and passes as 2^64-1;
    // a 6 lowers the limit by one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return bad();
    v = v * 10 + d;
  }
  out = v;
  return {};
}

base::Error ReadTime(std::string_view key, const Json& j, Time& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(key, "time", j);
  auto t = Time::ParseRFC3339(j.get_ref<const std::string&>());
  // Wrapping adds the key to the parser's own error, so the message tells which time was bad.
  if (!t) return base::Error::Wrap(t.error(), fmt::format("json: \"{}\"", key));
  out = *t;
  return {};
}

// One row of a field table: a key and the function that stores its value in a record of type R.
template <class R>
struct FieldReader {
  // A view, so the text must outlive the table; the tables here use string literals.
  std::string_view key;
  std::function<base::Error(std::string_view, const Json&, R&)> read;
};

// Fills `out` from an object in document order. Two spellings of one key both reach the same
// field, and the later one wins: {"id":"1","ID":"2"} gives 2. A null record leaves `out` as it
// came, so a top-level null decodes to a default record.
template <class R>
base::Error ReadRecord(const Json& j, R& out, const std::vector<FieldReader<R>>& fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Error::New(fmt::format("json: expected an object, got a JSON {}", j.type_name()));
  for (const auto& [k, v] : j.items()) {
    for (const auto& f : fields) {
      if (base::EqualFoldAscii(k, f.key)) {
        // Passes the table's spelling of the key, so error messages don't depend on how the reply
        // wrote it.
        if (base::Error err = f.read(f.key, v, out)) return err;
        break;
      }
    }
  }
  return {};
}

// Unlike the scalar readers, a null here empties the list. Elements are gathered in a separate
// list and moved to `out` only when all were read, so a failure leaves `out` untouched. With
// ReadRecord as `read_one`, a null element still counts and adds a default record.
template <class R, class F>
base::Error ReadList(std::string_view key, const Json& j, std::vector<R>& out, F&& read_one) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return TypeError(key, "list", j);
  std::vector<R> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    R r{};
    if (base::Error err = read_one(e, r)) return err;
    list.push_back(std::move(r));
  }
  out = std::move(list);
  return {};
}

// Binds a member pointer to ReadString, so the field has to be a std::string.
template <class M, class R>
FieldReader<R> Str(std::string_view key, M R::*m) {
  return {key, [m](std::string_view k, const Json& j, R& r) { return ReadString(k, j, r.*m); }};
}

// Like the other tables, built on the first call and then shared; C++ makes the initialisation of
// a local static safe across threads.
const std::vector<FieldReader<DataNode>>& DataNodeFields() {
  static const std::vector<FieldReader<DataNode>> f = {
      Str("tcpAddr", &DataNode::TCPAddr),
      Str("httpAddr", &DataNode::HTTPAddr),
      {"id", [](std::string_view k, const Json& j, DataNode& n) { return ReadUint(k, j, n.ID); }},
      Str("status", &DataNode::Status),
  };
  return f;
}

const std::vector<FieldReader<Node>>& NodeFields() {
  static const std::vector<FieldReader<Node>> f = {Str("addr", &Node::Addr)};
  return f;
}

const std::vector<FieldReader<Cluster>>& ClusterFields() {
  static const std::vector<FieldReader<Cluster>> f = {
      {"data",
       [](std::string_view k, const Json& j, Cluster& c) {
         return ReadList(k, j, c.DataNodes, [](const Json& e, DataNode& n) { return ReadRecord(e, n, DataNodeFields()); });
       }},
      {"meta",
       [](std::string_view k, const Json& j, Cluster& c) {
         return ReadList(k, j, c.MetaNodes, [](const Json& e, Node& n) { return ReadRecord(e, n, NodeFields()); });
       }},
  };
  return f;
}

// The owner's ID is a decimal string, whereas the ID of a DataNode is a plain number.
const std::vector<FieldReader<ShardOwner>>& ShardOwnerFields() {
  static const std::vector<FieldReader<ShardOwner>> f = {
      {"id", [](std::string_view k, const Json& j, ShardOwner& o) { return ReadDecimalString(k, j, o.ID); }},
      Str("tcpAddr", &ShardOwner::TCPAddr),
  };
  return f;
}

template <class R>
FieldReader<R> TimeField(std::string_view key, Time R::*m) {
  return {key, [m](std::string_view k, const Json& j, R& r) { return ReadTime(k, j, r.*m); }};
}

const std::vector<FieldReader<Shard>>& ShardFields() {
  static const std::vector<FieldReader<Shard>> f = {
      {"id", [](std::string_view k, const Json& j, Shard& s) { return ReadDecimalString(k, j, s.ID); }},
      Str("database", &Shard::Database),
      Str("retention-policy", &Shard::RetentionPolicy),
      {"replica-n", [](std::string_view k, const Json& j, Shard& s) { return ReadInt(k, j, s.ReplicaN); }},
      {"shard-group-id", [](std::string_view k, const Json& j, Shard& s) { return ReadDecimalString(k, j, s.ShardGroupID); }},
      TimeField("start-time", &Shard::StartTime),
      TimeField("end-time", &Shard::EndTime),
      TimeField("expire-time", &Shard::ExpireTime),
      TimeField("truncated-at", &Shard::TruncatedAt),
      {"owners",
       [](std::string_view k, const Json& j, Shard& s) {
         return ReadList(k, j, s.Owners, [](const Json& e, ShardOwner& o) { return ReadRecord(e, o, ShardOwnerFields()); });
       }},
  };
  return f;
}

const std::vector<FieldReader<CopyShardStatus>>& CopyShardStatusFields() {
  static const std::vector<FieldReader<CopyShardStatus>> f = {
      Str("Source", &CopyShardStatus::Source),
      Str("Dest", &CopyShardStatus::Dest),
      Str("Database", &CopyShardStatus::Database),
      Str("Policy", &CopyShardStatus::Policy),
      {"ShardID", [](std::string_view k, const Json& j, CopyShardStatus& s) { return ReadUint(k, j, s.ShardID); }},
      {"TotalSize", [](std::string_view k, const Json& j, CopyShardStatus& s) { return ReadUint(k, j, s.TotalSize); }},
      {"CurrentSize", [](std::string_view k, const Json& j, CopyShardStatus& s) { return ReadUint(k, j, s.CurrentSize); }},
      TimeField("StartedAt", &CopyShardStatus::StartedAt),
  };
  return f;
}

// Demands exactly one JSON value: an empty text or anything but whitespace after the value counts
// as invalid.
base::Result<Json> Parse(std::string_view text, std::string_view what) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded())
    return base::Fail(dravenite::meta::UnreadableReply(fmt::format("decoding {}: invalid JSON", what)));
  return j;
}

template <class R>
base::Result<R> DecodeRecord(std::string_view text, std::string_view what, const std::vector<FieldReader<R>>& fields) {
  auto j = Parse(text, what);
  if (!j) return base::Fail(j.error());
  R r{};
  // Puts the record kind before the field's message, for example: decoding cluster: json: cannot
  // read list "data" from a JSON string.
  if (base::Error err = ReadRecord(*j, r, fields))
    return base::Fail(dravenite::meta::UnreadableReply(fmt::format("decoding {}: {}", what, err.Text())));
  return r;
}

template <class R>
base::Result<std::vector<R>> DecodeList(std::string_view text, std::string_view what, const std::vector<FieldReader<R>>& fields) {
  auto j = Parse(text, what);
  if (!j) return base::Fail(j.error());
  std::vector<R> list;
  // `what` also serves as the key, so a body that isn't a list is reported under that name. A null
  // body gives an empty list.
  if (base::Error err = ReadList(what, *j, list, [&](const Json& e, R& r) { return ReadRecord(e, r, fields); }))
    return base::Fail(dravenite::meta::UnreadableReply(fmt::format("decoding {}: {}", what, err.Text())));
  return list;
}

// Writes compact text and keeps non-ASCII characters unescaped. The replace handler turns invalid
// UTF-8 into U+FFFD; the default handler would throw, and such bytes therefore don't survive a
// round trip.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

base::Result<Cluster> DecodeCluster(std::string_view json) { return DecodeRecord(json, "cluster", ClusterFields()); }
base::Result<DataNode> DecodeDataNode(std::string_view json) { return DecodeRecord(json, "data node", DataNodeFields()); }
base::Result<Node> DecodeNode(std::string_view json) { return DecodeRecord(json, "node", NodeFields()); }
base::Result<std::vector<Shard>> DecodeShards(std::string_view json) { return DecodeList(json, "shards", ShardFields()); }
base::Result<std::vector<CopyShardStatus>> DecodeCopyShardStatuses(std::string_view json) {
  return DecodeList(json, "copy-shard status", CopyShardStatusFields());
}

void to_json(Json& j, const DataNode& n) {
  // Drops whatever `j` held before; indexing by key would throw on a list or a string.
  j = Json::object();
  j["tcpAddr"] = n.TCPAddr;
  j["httpAddr"] = n.HTTPAddr;
  j["id"] = n.ID;
  if (!n.Status.empty()) j["status"] = n.Status;
}

// The outer braces hold one pair that starts with a string, which the library reads as an object
// and not as a list.
void to_json(Json& j, const Node& n) { j = Json{{"addr", n.Addr}}; }

void to_json(Json& j, const Cluster& c) {
  j = Json::object();
  // Each element is converted by its own to_json overload, and an empty vector is written as [].
  j["data"] = c.DataNodes;
  j["meta"] = c.MetaNodes;
}

void to_json(Json& j, const ShardOwner& o) {
  j = Json::object();
  j["id"] = std::to_string(o.ID);
  j["tcpAddr"] = o.TCPAddr;
}

// The order of these assignments is the key order of the output, so moving a line changes the
// text.
void to_json(Json& j, const Shard& s) {
  j = Json::object();
  j["id"] = std::to_string(s.ID);
  j["database"] = s.Database;
  j["retention-policy"] = s.RetentionPolicy;
  j["replica-n"] = s.ReplicaN;
  j["shard-group-id"] = std::to_string(s.ShardGroupID);
  // A zero time is written out as 0001-01-01T00:00:00Z, not left out, and reads back as zero.
  j["start-time"] = s.StartTime.Format();
  j["end-time"] = s.EndTime.Format();
  j["expire-time"] = s.ExpireTime.Format();
  j["truncated-at"] = s.TruncatedAt.Format();
  j["owners"] = s.Owners;
}

void to_json(Json& j, const CopyShardStatus& s) {
  j = Json::object();
  j["Source"] = s.Source;
  j["Dest"] = s.Dest;
  j["Database"] = s.Database;
  j["Policy"] = s.Policy;
  j["ShardID"] = s.ShardID;
  j["TotalSize"] = s.TotalSize;
  j["CurrentSize"] = s.CurrentSize;
  j["StartedAt"] = s.StartedAt.Format();
}

std::string EncodeCluster(const Cluster& c) { return Dump(Json(c)); }
std::string EncodeShards(const std::vector<Shard>& shards) { return Dump(Json(shards)); }
std::string EncodeCopyShardStatuses(const std::vector<CopyShardStatus>& copies) { return Dump(Json(copies)); }

}  // namespace dravenite::meta::control
