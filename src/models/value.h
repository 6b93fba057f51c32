// Values exchanged with the console store.
//
// `Value` is one bound parameter of a statement: NULL, a signed 64-bit
// integer, a text or a UTC instant. Booleans travel as the integers 0 and 1,
// unsigned 64-bit numbers as their signed bit pattern. `Cell` is one column of
// a fetched row, read back as text (NULL as an empty optional); the record
// mapper turns it into the field's own type.
//
// Thread safety: plain values; copy freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace models {

// Instants in the store have whole-second precision and are always UTC.
using Time = std::chrono::sys_seconds;

// The current time as the store keeps it.
Time Now();

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Value {
 public:
  using Rep = std::variant<Null, std::int64_t, std::string, Time>;

  Value() : rep_(Null{}) {}
  Value(Null) : rep_(Null{}) {}
  // Any integer; unsigned 64-bit numbers keep their bit pattern.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) : rep_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : rep_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Value(std::string v) : rep_(std::move(v)) {}
  Value(std::string_view v) : rep_(std::string(v)) {}
  Value(const char* v) : rep_(std::string(v)) {}
  Value(Time t) : rep_(t) {}
  template <class T>
  Value(const std::optional<T>& v) : rep_(Null{}) {
    if (v) *this = Value(*v);
  }

  const Rep& rep() const { return rep_; }
  bool is_null() const { return std::holds_alternative<Null>(rep_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Rep rep_;
};

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

// The text form of a time as the store writes it: "YYYY-MM-DD HH:MM:SS".
std::string FormatStoreTime(Time t);
// Reads the store's text of a time (also accepts a "T" separator, a fraction,
// and a "Z" or "+00"/"+00:00" suffix as servers print them).
base::Result<Time> ParseStoreTime(std::string_view text);
// RFC 3339 text of a time in UTC ("2006-01-02T15:04:05Z").
std::string FormatRFC3339(Time t);
base::Result<Time> ParseRFC3339(std::string_view text);

// Cell conversions used by the mapper. Integers accept an optional sign;
// booleans accept "1"/"0", "t"/"f", "true"/"false".
base::Result<std::int64_t> CellInt(const Cell& c);
base::Result<bool> CellBool(const Cell& c);
base::Result<Time> CellTime(const Cell& c);

}  // namespace models
