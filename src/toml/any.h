// A value of any TOML-representable type, for record fields that take
// whatever the document holds.
//
// The decoder stores integers as int64_t, floats as double, strings, booleans,
// date-times (base::Timestamp) and arrays (a list of Any). The encoder writes
// booleans, integers of every width, floats and strings held here, and
// refuses everything else. An empty Any holds nothing (std::monostate).
//
// Plain value type; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/timestamp.h"

namespace toml {

struct Any {
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, long long, uint8_t, uint16_t,
                               uint32_t, uint64_t, unsigned long long, float, double, std::string, base::Timestamp,
                               std::vector<Any>>;
  Variant value;

  Any() = default;
  template <class T>
  explicit Any(T v) : value(std::move(v)) {}

  bool empty() const { return std::holds_alternative<std::monostate>(value); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }

  friend bool operator==(const Any&, const Any&) = default;
};

// The default text form of a held value ("<nil>" when empty, "[1 2]" for a
// list), as used in messages.
std::string AnyText(const Any& a);

}  // namespace toml
