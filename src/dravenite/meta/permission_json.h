// Reading permissions from an nlohmann-json value, with failures as error
// values.
//
// For code that already holds a parsed JSON document (a meta node's reply,
// say) and meets permissions inside it. Writing needs nothing from here:
// `Permission`, `PermissionsSet` and `ScopedPermissions` have `to_json`
// beside their types. Text-level forms are in permission.h
// (`UnmarshalJSON`) and scoped_permissions.h (`ParseScopedPermissionsJSON`).
// Read permissions with these functions, not `j.get<Permission>()`: that
// would take nlohmann-json's built-in enumeration reading, which accepts
// numbers only and throws.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "dravenite/meta/permissions_set.h"
#include "dravenite/meta/scoped_permissions.h"

namespace dravenite::meta {

// A name (as ParsePermission) or a signed 64-bit integer (stored unchanged);
// anything else fails with "cannot unmarshal \"<json>\" into Permission value".
base::Result<Permission> DecodePermission(const nlohmann::json& j);

// An array of permissions, sorted and without duplicates; null reads as the
// empty set.
base::Result<PermissionsSet> DecodePermissionsSet(const nlohmann::json& j);

// An object from resource to an array of permissions; null reads as the
// empty map, a null array as an empty entry.
base::Result<ScopedPermissions> DecodeScopedPermissions(const nlohmann::json& j);

// The name form: an object from resource to an array of strings; null reads
// as the empty map. Names are not checked here (see
// Permissions::ScopedPermissions).
base::Result<Permissions> DecodePermissions(const nlohmann::json& j);

}  // namespace dravenite::meta
