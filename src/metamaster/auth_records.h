// The bodies of the meta nodes' user and role API: the JSON request that
// every change POSTs to "/user" or "/role", and the records read from the
// replies of "GET /user" and "GET /role".
//
// Requests are written compactly with their members in field order and map
// keys in ascending byte order. Replies are read leniently in the way the
// meta nodes expect their clients to: unknown members are skipped, a
// missing or null member reads as empty, and a member name that differs
// from the expected one only in letter case is accepted.
//
// Thread safety: plain values and pure functions, callable from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "dravenite/meta/role_info.h"
#include "dravenite/meta/scoped_permissions.h"

namespace metamaster {

// Resource (database; "" for every database) to the permissions asked for
// there; written as an object of permission names.
using RequestPermissions = std::map<std::string, std::vector<dravenite::meta::Permission>>;

// The "user" member of a request.
struct UserRequest {
  std::string Name;                                // "name", always written
  std::string Password;                            // "password", left out when empty
  std::string Hash;                                // "hash", left out when empty
  std::optional<RequestPermissions> Permissions;   // "permissions", left out when absent or empty
};

// The "role" member of a request.
struct RoleRequest {
  std::string Name;                                   // "name", always written
  std::optional<RequestPermissions> Permissions;      // "permissions", null when absent
  std::optional<std::vector<std::string>> Users;      // "Users", null when absent
};

// The body of every change.
struct ApiRequest {
  std::string Action;  // "create", "change-password", "add-permissions", ...
  UserRequest User;
  RoleRequest Role;
};

// The JSON text of a request, e.g.
// {"action":"create","user":{"name":""},"role":{"name":"r","permissions":{},"Users":[]}}.
// Bytes that are not valid UTF-8 are written as U+FFFD. Never fails.
std::string MarshalApiRequest(const ApiRequest& req);

// A cluster user as "GET /user" lists it.
struct MetaUser {
  std::string Name;                                  // "name"
  dravenite::meta::ScopedPermissions Permissions;    // "permissions"

  friend bool operator==(const MetaUser&, const MetaUser&) = default;
};

// The reply of "GET /user": {"users": [...]}.
struct UsersResponse {
  std::vector<MetaUser> Users;
};
base::Result<UsersResponse> ParseUsersResponse(std::string_view body);

// A role as "GET /role" lists it, and as a user's role assignment.
struct Role {
  std::string Name;                                  // "name"
  std::vector<std::string> Users;                    // "users"
  dravenite::meta::ScopedPermissions Permissions;    // "permissions"

  friend bool operator==(const Role&, const Role&) = default;
};

// Role name to role, read from the reply of "GET /role":
// {"roles": [{"name", "users", "permissions"}, ...]}.
class Roles : public std::map<std::string, dravenite::meta::RoleInfo> {
 public:
  // Reads `body` and stores every listed role under its name, in list order
  // (a later role of the same name replaces an earlier one). Entries already
  // in the map stay unless replaced. On failure the map is left unchanged.
  base::Error UnmarshalJSON(std::string_view body);
};

// User name to the roles that list the user. Every user of a role shares
// the one record of that role: a role listing many users is held once, not
// once per user, whatever its lists hold.
using UserRoleAssignment = std::map<std::string, std::vector<std::shared_ptr<const Role>>>;

// The assignments that `roles` implies: for every role and every user it
// lists (in the role's order), the role appended to that user's list.
// Roles without users add nothing. Each role's lists are taken from
// `roles`, not copied; `roles` is left empty.
UserRoleAssignment AssignmentsOf(Roles&& roles);

}  // namespace metamaster
