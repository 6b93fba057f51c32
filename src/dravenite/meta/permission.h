// Permission: one numbered access right of a cluster user or role.
//
// A signed 64-bit number with 18 named values. Numbers without a name are
// valid values (a peer may send one); they read as "NoPermissions" when
// written as text. Permissions are held per resource through
// `PermissionsSet` and `ScopedPermissions`.
//
// Thread safety: pure values and functions, callable from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravenite::meta {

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

// The number of named permissions (0 to 17).
inline constexpr int kNamedPermissions = 18;

// The permission's name; "NoPermissions" for a number without a name.
std::string_view String(Permission p);

// The text form: the name, as String. Never fails.
std::string MarshalText(Permission p);

// The permission whose name equals `name` exactly (letter case counts, no
// blanks are trimmed). Any other text fails with a new error
// "invalid permission: <name>".
base::Result<Permission> ParsePermission(std::string_view name);

// Reads the text form into `*p`. On failure `*p` is set to NoPermissions and
// the error of ParsePermission is returned.
base::Error UnmarshalText(std::string_view text, Permission* p);

// Reads one raw JSON value into `*p`: a JSON string is read as a name (as
// UnmarshalText); a base-10 signed 64-bit integer is stored as it is, without
// a range check; anything else fails with
// "cannot unmarshal \"<raw>\" into Permission value" and leaves `*p` alone.
base::Error UnmarshalJSON(std::string_view raw, Permission* p);

// JSON writing for nlohmann-json (found by argument-dependent lookup): the
// name as a JSON string. Reading goes through permission_json.h, which
// reports failures as error values.
template <class BasicJsonType>
void to_json(BasicJsonType& j, Permission p) {
  j = std::string(String(p));
}

// For test and log output: the name followed by the number, "ReadData(8)".
std::ostream& operator<<(std::ostream& os, Permission p);

}  // namespace dravenite::meta
