// Row: one series of a query result, as a data node's JSON reply carries it.
//
// JSON form: {"name": ..., "tags": {...}, "columns": [...], "values": [[...]],
// "err": "..."}, each key left out when its field is empty. Reading matches
// keys without regard to ASCII case, skips unknown members and turns every
// number inside `Values` into a double. `Err` travels as its text.
//
// Thread safety: a plain value; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kestrodb/models/value.h"

namespace kestrodb::models {

struct Row {
  std::string Name{};
  std::map<std::string, std::string> Tags{};
  std::vector<std::string> Columns{};
  std::vector<std::vector<Value>> Values{};
  base::Error Err{};

  // True when both rows have the same tag hash and the same name.
  bool SameSeries(const Row& other) const;

  // The tag keys in byte order.
  std::vector<std::string> tagsKeys() const;
  // 64-bit FNV-1a over each key and then its value, keys in byte order, with
  // no separators.
  uint64_t tagsHash() const;

  // Fills a row from a parsed JSON value: an object, or null for an empty
  // row. A member of the wrong kind fails with a message naming it.
  static base::Result<Row> FromJSON(const Value& v);
  // Parses JSON text with FromJSON.
  static base::Result<Row> ParseJSON(std::string_view text);
  // The JSON text; fails only for values JSON cannot hold (NaN, infinities).
  base::Result<std::string> MarshalJSON() const;
  base::Error AppendJSON(std::string& out) const;

  friend bool operator==(const Row& a, const Row& b) {
    return a.Name == b.Name && a.Tags == b.Tags && a.Columns == b.Columns && a.Values == b.Values &&
           a.Err.Text() == b.Err.Text() && static_cast<bool>(a.Err) == static_cast<bool>(b.Err);
  }
};

}  // namespace kestrodb::models
