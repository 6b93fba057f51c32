/*
 * Maps a DataType number to its lower-case name with a switch; TypeUnknown and numbers that match
 * no case, such as 42, both end at the final return.
 */
#include "kestrodb/kestroql/data_type.h"

namespace kestrodb::kestroql {

std::string_view String(DataType t) {
  switch (t) {
    case TypeFloat:
      return "float";
    case TypeInteger:
      return "integer";
    case TypeString:
      return "string";
    case TypeBoolean:
      return "boolean";
    case TypeTime:
      return "time";
    case TypeDuration:
      return "duration";
    case TypeTag:
      return "tag";
    case TypeField:
      return "field";
    case TypeUnknown:
      break;
  }
  return "unknown";
}

}  // namespace kestrodb::kestroql
