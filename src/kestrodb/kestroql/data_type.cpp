#include "kestrodb/kestroql/data_type.h"

namespace kestrodb::kestroql {

std::string_view String(DataType t) {
  switch (t) {
    case DataType::Float:
      return "float";
    case DataType::Integer:
      return "integer";
    case DataType::String:
      return "string";
    case DataType::Boolean:
      return "boolean";
    case DataType::Time:
      return "time";
    case DataType::Duration:
      return "duration";
    case DataType::Tag:
      return "tag";
    case DataType::AnyField:
      return "field";
    case DataType::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace kestrodb::kestroql
