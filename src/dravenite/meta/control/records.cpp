/*
 * Decodes the replies that describe meta nodes, leases, node status and users, and maps
 * permissions to and from their names. Each Decode function supplies a field table; the shared
 * Decode template parses the text and ReadRecord passes each known key to its reader. Users take a
 * longer path: a local wrapper record holds the list, each element goes through ReadRecord again,
 * and permission names end in UnmarshalPermission. A failure at any depth fails the whole reply.
 */
#include "dravenite/meta/control/records.h"

#include "base/ascii.h"
#include "dravenite/meta/errors.h"

#include <array>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravenite::meta::control {
namespace {

using Json = nlohmann::json;
using Time = kestrodb::services::meta::Time;

// The position in this list is the numeric value of the permission: MarshalPermission indexes with
// it and UnmarshalPermission casts it back. "NoPermissions" is 0 and "WriteData" is 9. An entry
// inserted or moved here without the same change to the enum would rename every permission after
// it.
constexpr std::array<std::string_view, 18> kPermissionNames = {
    "NoPermissions",  "ViewAdmin",     "ViewTavisketch",        "CreateDatabase", "CreateUserAndRole", "AddRemoveNode",
    "DropDatabase",   "DropData",      "ReadData",              "WriteData",      "Rebalance",         "ManageShard",
    "ManageContinuousQuery", "ManageQuery", "ManageSubscription", "Monitor",      "CopyShard",         "BorrelantAPI",
};


base::Error TypeError(std::string_view key, std::string_view want, const Json& got) {
  return base::Error::New(fmt::format("json: cannot read {} \"{}\" from a JSON {}", want, key, got.type_name()));
}

base::Error ReadString(std::string_view key, const Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(key, "string", j);
  out = j.get<std::string>();
  return {};
}

base::Error ReadUint(std::string_view key, const Json& j, std::uint64_t& out) {
  if (j.is_null()) return {};
  // One test covers negative numbers, fractions and values above 64 bits, because the parser
  // stores none of them as unsigned.
  if (!j.is_number_unsigned()) return TypeError(key, "unsigned 64-bit number", j);
  out = j.get<std::uint64_t>();
  return {};
}

base::Error ReadTime(std::string_view key, const Json& j, Time& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(key, "time", j);
  auto t = Time::ParseRFC3339(j.get<std::string>());
  if (!t) return base::Error::Wrap(t.error(), fmt::format("json: \"{}\"", key));
  out = *t;
  return {};
}

// A null list leaves `out` alone, but a null inside the list is refused, as it isn't a string.
base::Error ReadStrings(std::string_view key, const Json& j, std::vector<std::string>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return TypeError(key, "list", j);
  std::vector<std::string> list;
  for (const auto& e : j) {
    if (!e.is_string()) return TypeError(key, "string", e);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// Reads an object that maps a resource name to a list of permission names. Resource names are kept
// exactly as written, unlike field keys, which match in any letter case. The map is built aside
// and replaces `out` only after every name was understood.
base::Error ReadPermissions(std::string_view key, const Json& j, std::map<std::string, std::vector<Permission>>& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(key, "object", j);
  std::map<std::string, std::vector<Permission>> m;
  for (const auto& [resource, list] : j.items()) {
    // Creates the entry before looking at the list, so {"db0":null} still yields "db0" with no
    // permissions.
    auto& perms = m[resource];
    if (list.is_null()) continue;
    if (!list.is_array()) return TypeError(resource, "list", list);
    for (const auto& p : list) {
      if (!p.is_string()) return TypeError(resource, "permission", p);
      auto v = UnmarshalPermission(p.get<std::string>());
      // One unknown name fails the whole map, so no user is returned with part of a permission
      // list.
      if (!v) return v.error();
      perms.push_back(*v);
    }
  }
  out = std::move(m);
  return {};
}

template <class R>
using Field = std::pair<std::string_view, std::function<base::Error(std::string_view, const Json&, R&)>>;

// This JSON type keeps object keys sorted, so spellings of one field are read in byte order, not
// document order: with {"name":"a","NAME":"b"} the uppercase key comes first and "a" stays.
template <class R>
base::Error ReadRecord(const Json& j, R& out, const std::vector<Field<R>>& fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Error::New(fmt::format("json: expected an object, got a JSON {}", j.type_name()));
  for (const auto& [k, v] : j.items()) {
    for (const auto& [key, read] : fields) {
      if (!base::EqualFoldAscii(k, key)) continue;
      if (base::Error err = read(key, v, out)) return err;
      // A key feeds one field at most; a key that matches no row is passed over in silence.
      break;
    }
  }
  return {};
}

base::Result<Json> Parse(std::string_view text, std::string_view what) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded())
    return base::Fail(dravenite::meta::UnreadableReply(fmt::format("decoding {}: invalid JSON", what)));
  return j;
}

// A body of null is accepted and gives a default record, since ReadRecord treats null as nothing
// to read.
template <class R>
base::Result<R> Decode(std::string_view text, std::string_view what, const std::vector<Field<R>>& fields) {
  auto j = Parse(text, what);
  if (!j) return base::Fail(j.error());
  R r{};
  if (base::Error err = ReadRecord(*j, r, fields))
    return base::Fail(dravenite::meta::UnreadableReply(fmt::format("decoding {}: {}", what, err.Text())));
  return r;
}

template <class R>
Field<R> Str(std::string_view key, std::string R::*m) {
  return {key, [m](std::string_view k, const Json& j, R& r) { return ReadString(k, j, r.*m); }};
}

const std::vector<Field<User>>& UserFields() {
  static const std::vector<Field<User>> f = {
      Str("name", &User::Name),
      Str("hash", &User::Hash),
      {"permissions", [](std::string_view k, const Json& j, User& u) { return ReadPermissions(k, j, u.Permissions); }},
  };
  return f;
}

}  // namespace

// The range check guards the array access, as an enum can hold a value with no name: 17 gives the
// last name, 18 fails with "invalid permission: 18".
base::Result<std::string> MarshalPermission(Permission p) {
  const auto n = static_cast<std::int64_t>(p);
  if (n < 0 || n >= static_cast<std::int64_t>(kPermissionNames.size()))
    return base::Fail(fmt::format("invalid permission: {}", n));
  return std::string(kPermissionNames[static_cast<std::size_t>(n)]);
}

// Names must match exactly, including letter case.
base::Result<Permission> UnmarshalPermission(std::string_view text) {
  for (std::size_t i = 0; i < kPermissionNames.size(); ++i)
    if (kPermissionNames[i] == text) return static_cast<Permission>(i);
  // The one number accepted as text; "8", for instance, fails although position 8 has a name.
  if (text == "9") return Permission::WriteData;
  return base::Fail(fmt::format("invalid permission: {}", text));
}

base::Result<MetaNode> DecodeMetaNode(std::string_view json) {
  static const std::vector<Field<MetaNode>> f = {
      {"id", [](std::string_view k, const Json& j, MetaNode& n) { return ReadUint(k, j, n.ID); }},
      Str("httpAddr", &MetaNode::HTTPAddr),
      Str("raftAddr", &MetaNode::RaftAddr),
  };
  return Decode(json, "meta node", f);
}

// No field is required: a lease reply without "owner" decodes with the field's default, so callers
// can't tell absent from default.
base::Result<Lease> DecodeLease(std::string_view json) {
  static const std::vector<Field<Lease>> f = {
      Str("name", &Lease::Name),
      {"expiration", [](std::string_view k, const Json& j, Lease& l) { return ReadTime(k, j, l.Expiration); }},
      {"owner", [](std::string_view k, const Json& j, Lease& l) { return ReadUint(k, j, l.Owner); }},
  };
  return Decode(json, "lease", f);
}

base::Result<MetaNodeStatus> DecodeMetaNodeStatus(std::string_view json) {
  static const std::vector<Field<MetaNodeStatus>> f = {
      Str("nodeType", &MetaNodeStatus::NodeType),
      Str("leader", &MetaNodeStatus::Leader),
      Str("httpAddr", &MetaNodeStatus::HttpAddr),
      Str("raftAddr", &MetaNodeStatus::RaftAddr),
      {"peers", [](std::string_view k, const Json& j, MetaNodeStatus& s) { return ReadStrings(k, j, s.Peers); }},
  };
  return Decode(json, "meta node status", f);
}

base::Result<std::vector<User>> DecodeUsers(std::string_view json) {
  // The reply is an object with the list under "users", so this local record gives the field table
  // something to fill.
  struct Reply {
    std::vector<User> users;
  };
  static const std::vector<Field<Reply>> f = {
      {"users",
       [](std::string_view k, const Json& j, Reply& r) -> base::Error {
         // A null or missing "users" gives an empty list, not a failure.
         if (j.is_null()) return {};
         if (!j.is_array()) return TypeError(k, "list", j);
         std::vector<User> users;
         for (const auto& e : j) {
           User u;
           // A null element passes ReadRecord untouched and adds a default User.
           if (base::Error err = ReadRecord(e, u, UserFields())) return err;
           users.push_back(std::move(u));
         }
         r.users = std::move(users);
         return {};
       }},
  };
  auto r = Decode(json, "users", f);
  if (!r) return base::Fail(r.error());
  // Moves the list out of the wrapper, which is discarded on return, and so avoids copying the
  // users.
  return std::move(r->users);
}

}  // namespace dravenite::meta::control
