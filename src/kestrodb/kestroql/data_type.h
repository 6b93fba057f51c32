// DataType: the data type of a value, a field or a variable reference.
//
// A signed number; 0 and every number without a name are unknown. The
// series-index schema stores it as a signed 32-bit field.
// Thread safety: pure values and functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrodb::kestroql {

enum class DataType : std::int32_t {
  Unknown = 0,
  Float = 1,
  Integer = 2,
  String = 3,
  Boolean = 4,
  Time = 5,
  Duration = 6,
  Tag = 7,
  AnyField = 8,
};

// "float", "integer", "string", "boolean", "time", "duration", "tag",
// "field"; "unknown" for 0 and every other number.
std::string_view String(DataType t);

}  // namespace kestrodb::kestroql
