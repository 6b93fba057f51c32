// Privilege: the access level a database user holds on one database.
//
// A plain signed integer with four named levels; any other number is a
// valid value without a name. Thread safety: pure values and functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrodb::kestroql {

enum Privilege : std::int64_t {
  PrivilegeNone = 0,
  PrivilegeRead = 1,
  PrivilegeWrite = 2,
  PrivilegeAll = 3,
};

// "NO PRIVILEGES", "READ", "WRITE", "ALL PRIVILEGES"; empty for any other
// value.
std::string_view String(Privilege p);

}  // namespace kestrodb::kestroql
