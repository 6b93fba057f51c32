// Fields: the field set of a point, field name to value.
//
// A plain table (std::map) with the text form of a field set as the point
// text writes it.
//
// Thread safety: a plain value; not synchronised.
#pragma once

#include <map>
#include <string>

#include "kestrodb/models/value.h"

namespace kestrodb::models {

class Fields : public std::map<std::string, Value> {
 public:
  using std::map<std::string, Value>::map;

  // The field set as point text: "name=value" per field in byte order of the
  // names, joined by commas, names escaped with kestrodb::pkg::escape::String.
  // Integers are written in decimal followed by "i" (a machine-word unsigned
  // integer above the signed 64-bit range by "u" instead), floats in their shortest
  // decimal form without exponent, booleans as true/false, bytes as they are,
  // texts quoted and escaped, no value as nothing; any other value (unsigned
  // 64-bit integers, lists, objects) as its quoted default text.
  //   {value: 1.5, count: 3, ok: true} -> "count=3i,ok=true,value=1.5"
  std::string MarshalBinary() const;
};

}  // namespace kestrodb::models
