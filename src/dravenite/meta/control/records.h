// The further records of the cluster control API: meta nodes, leases, a meta
// node's status and the users with their permissions, with their JSON
// readers. Reading follows the rules of json.h (one JSON value, keys in any
// letter case, unknown keys ignored, wrong JSON types fail, times as RFC
// 3339 texts).
//
// Thread safety: plain records and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kestrodb/services/meta/time.h"

namespace dravenite::meta::control {

// JSON: "id", "httpAddr", "raftAddr".
struct MetaNode {
  std::uint64_t ID = 0;
  std::string HTTPAddr;
  std::string RaftAddr;

  friend bool operator==(const MetaNode&, const MetaNode&) = default;
};

// JSON: "name", "expiration" (time), "owner" (the owning node's ID).
struct Lease {
  std::string Name;
  kestrodb::services::meta::Time Expiration;
  std::uint64_t Owner = 0;

  friend bool operator==(const Lease&, const Lease&) = default;
};

// JSON: "nodeType", "leader", "httpAddr", "raftAddr", "peers".
struct MetaNodeStatus {
  std::string NodeType;
  std::string Leader;
  std::string HttpAddr;
  std::string RaftAddr;
  std::vector<std::string> Peers;

  friend bool operator==(const MetaNodeStatus&, const MetaNodeStatus&) = default;
};

// A cluster permission. In JSON the string of its name; a bare number is
// refused.
enum class Permission : std::int64_t {
  NoPermissions = 0,
  ViewAdmin = 1,
  ViewTavisketch = 2,
  CreateDatabase = 3,
  CreateUserAndRole = 4,
  AddRemoveNode = 5,
  DropDatabase = 6,
  DropData = 7,
  ReadData = 8,
  WriteData = 9,
  Rebalance = 10,
  ManageShard = 11,
  ManageContinuousQuery = 12,
  ManageQuery = 13,
  ManageSubscription = 14,
  Monitor = 15,
  CopyShard = 16,
  BorrelantAPI = 17,
};

// The permission's name; a number outside 0 to 17 fails with
// "invalid permission: <number>".
base::Result<std::string> MarshalPermission(Permission p);
// The permission named exactly `text` (letter case counts); "9" also reads
// as WriteData. Anything else fails with "invalid permission: <text>".
base::Result<Permission> UnmarshalPermission(std::string_view text);

// JSON: "name", "hash" (the stored password hash), "permissions" (resource
// name to permission names; left out when empty).
struct User {
  std::string Name;
  std::string Hash;
  std::map<std::string, std::vector<Permission>> Permissions;

  friend bool operator==(const User&, const User&) = default;
};

base::Result<MetaNode> DecodeMetaNode(std::string_view json);
base::Result<Lease> DecodeLease(std::string_view json);
base::Result<MetaNodeStatus> DecodeMetaNodeStatus(std::string_view json);
// The reply of "/user": an object whose "users" key holds the list.
base::Result<std::vector<User>> DecodeUsers(std::string_view json);

}  // namespace dravenite::meta::control
