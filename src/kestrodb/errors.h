// Error values of the database's root package.
//
// The fixed values exist once for the whole process and are compared by
// identity (`err == kestrodb::ErrFieldsRequired` or `err.Is(...)`). The two
// formatted errors return a new value on every call; recognise them by text.
//
// Thread safety: all values are immutable; the functions may be called from
// any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrodb {

inline const base::Error ErrFieldsRequired = base::Error::New("fields required");
inline const base::Error ErrFieldTypeConflict = base::Error::New("field type conflict");
// The multi-line notice shown when a shard of an old storage format is found.
extern const base::Error ErrUpgradeEngine;

// "database not found: <name>", a new value on every call.
base::Error ErrDatabaseNotFound(std::string_view name);
// "retention policy not found: <name>", a new value on every call.
base::Error ErrRetentionPolicyNotFound(std::string_view name);

}  // namespace kestrodb
