// DataType: the data type of a value, a field or a variable reference.
//
// A signed 64-bit number; 0 and every number without a name are unknown.
// Thread safety: pure values and functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrodb::kestroql {

enum DataType : std::int64_t {
  TypeUnknown = 0,
  TypeFloat = 1,
  TypeInteger = 2,
  TypeString = 3,
  TypeBoolean = 4,
  TypeTime = 5,
  TypeDuration = 6,
  TypeTag = 7,
  TypeField = 8,  // any field type
};

// "float", "integer", "string", "boolean", "time", "duration", "tag",
// "field"; "unknown" for 0 and every other number.
std::string_view String(DataType t);

}  // namespace kestrodb::kestroql
