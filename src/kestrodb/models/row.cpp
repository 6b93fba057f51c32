/*
 * Reads a Row from JSON and writes it back, and tells whether two rows belong to the same series.
 * Reading first parses the text into a Value, then walks the members of the top object and fills
 * the matching parts, stopping at the first member of the wrong kind. Writing appends the
 * non-empty parts in a fixed order. Series comparison rests on the name and a hash over the sorted
 * tags.
 */
#include "kestrodb/models/row.h"

#include <fmt/format.h>

#include "kestrodb/models/json.h"

namespace kestrodb::models {
namespace {

// For {"name":5} the message reads "json: cannot unmarshal number into models.Row field name of
// type string".
base::Error TypeError(const Value& got, std::string_view field, std::string_view want) {
  return base::Error::New(
      fmt::format("json: cannot unmarshal {} into models.Row field {} of type {}", JSONKind(got), field, want));
}

base::Error ReadString(const Value& v, std::string_view field, std::string* out) {
  if (v.IsNull()) return {};  // null leaves a text as it is
  const auto* s = v.get<std::string>();
  if (s == nullptr) return TypeError(v, field, "string");
  *out = *s;
  return {};
}

// None stands for a member name that Row does not know; FromJSON skips such members.
enum class RowField { None, Name, Tags, Columns, Values, Err };

// "NAME" fails the exact pass and matches in the second, which ignores ASCII case. No two table
// names differ by case alone, so the exact pass cannot change the answer.
RowField Lookup(std::string_view key) {
  static constexpr std::pair<std::string_view, RowField> kFields[] = {
      {"name", RowField::Name},       {"tags", RowField::Tags}, {"columns", RowField::Columns},
      {"values", RowField::Values},   {"err", RowField::Err},
  };
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (JSONKeyMatches(key, name)) return f;
  }
  return RowField::None;
}

}  // namespace

// Tags are compared through their hashes, computed afresh for both rows; Columns, Values and Err
// play no part.
bool Row::SameSeries(const Row& other) const { return tagsHash() == other.tagsHash() && Name == other.Name; }

std::vector<std::string> Row::tagsKeys() const {
  std::vector<std::string> keys;
  keys.reserve(Tags.size());
  for (const auto& [k, v] : Tags) keys.push_back(k);
  return keys;  // std::map walks in byte order already
}

// 64-bit FNV-1a over each key and its value. The map's order makes the result independent of the
// order of insertion, and a row without tags gives the start value.
uint64_t Row::tagsHash() const {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view s) {
    // Must be unsigned: a negative char would be sign-extended and flip the upper bits of h as
    // well.
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (const auto& [k, v] : Tags) {
    mix(k);
    mix(v);
  }
  return h;
}

// Null gives an empty row. Members are applied in input order, so a later "columns" or "values"
// replaces an earlier one. An error discards whatever was read before it.
base::Result<Row> Row::FromJSON(const Value& v) {
  Row row;
  if (v.IsNull()) return row;
  const auto* obj = v.get<Value::Object>();
  if (obj == nullptr) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into value of type models.Row", JSONKind(v)));
  }
  for (const auto& [key, member] : *obj) {
    switch (Lookup(key)) {
      case RowField::None:
        break;
      case RowField::Name:
        if (base::Error err = ReadString(member, "name", &row.Name)) return std::unexpected(err);
        break;
      case RowField::Tags: {
        if (member.IsNull()) {
          row.Tags.clear();
          break;
        }
        const auto* tags = member.get<Value::Object>();
        if (tags == nullptr) return std::unexpected(TypeError(member, "tags", "map[string]string"));
        // A repeated "tags" member adds to the table read so far.
        for (const auto& [tk, tv] : *tags) {
          // Creates an empty entry for a new key, and null then leaves the slot alone. After
          // {"a":"x"}, a second table {"a":null,"b":null} yields a="x" and b="".
          std::string& slot = row.Tags[tk];
          if (base::Error err = ReadString(tv, "tags", &slot)) return std::unexpected(err);
        }
        break;
      }
      case RowField::Columns: {
        row.Columns.clear();
        if (member.IsNull()) break;
        const auto* cols = member.get<Value::List>();
        if (cols == nullptr) return std::unexpected(TypeError(member, "columns", "[]string"));
        // Fresh empty strings, so a null column name ends up as "" and keeps its position.
        row.Columns.resize(cols->size());
        for (size_t i = 0; i < cols->size(); ++i) {
          if (base::Error err = ReadString((*cols)[i], "columns", &row.Columns[i])) return std::unexpected(err);
        }
        break;
      }
      case RowField::Values: {
        row.Values.clear();
        if (member.IsNull()) break;
        const auto* rows = member.get<Value::List>();
        if (rows == nullptr) return std::unexpected(TypeError(member, "values", "[][]interface {}"));
        row.Values.reserve(rows->size());
        for (const auto& r : *rows) {
          if (r.IsNull()) {
            // A null row becomes a row without cells, so the rows after it keep their index.
            row.Values.emplace_back();
            continue;
          }
          const auto* cells = r.get<Value::List>();
          if (cells == nullptr) return std::unexpected(TypeError(r, "values", "[]interface {}"));
          row.Values.push_back(*cells);
        }
        break;
      }
      case RowField::Err: {
        if (member.IsNull()) {
          row.Err = {};
          break;
        }
        const auto* text = member.get<std::string>();
        if (text == nullptr) return std::unexpected(TypeError(member, "err", "error"));
        row.Err = base::Error::New(*text);
        break;
      }
    }
  }
  return row;
}

base::Result<Row> Row::ParseJSON(std::string_view text) {
  // The qualifier is needed: inside this member the plain name would find Row::ParseJSON.
  auto v = models::ParseJSON(text);
  if (!v) return std::unexpected(v.error());
  return FromJSON(*v);
}

// Appends behind whatever the string already holds. Empty parts are left out, so an empty row
// gives "{}"; on failure the string keeps the partial text.
base::Error Row::AppendJSON(std::string& out) const {
  out += '{';
  bool first = true;
  // Writes the comma before every member but the first, so it must be called just before that
  // member's value. Names go out unescaped, which suits the plain literals passed here.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  if (!Name.empty()) {
    key("name");
    out += QuoteJSON(Name);
  }
  if (!Tags.empty()) {
    key("tags");
    out += '{';
    bool first_tag = true;
    for (const auto& [k, v] : Tags) {
      if (!first_tag) out += ',';
      first_tag = false;
      out += QuoteJSON(k);
      out += ':';
      out += QuoteJSON(v);
    }
    out += '}';
  }
  if (!Columns.empty()) {
    key("columns");
    out += '[';
    for (size_t i = 0; i < Columns.size(); ++i) {
      if (i > 0) out += ',';
      out += QuoteJSON(Columns[i]);
    }
    out += ']';
  }
  if (!Values.empty()) {
    key("values");
    out += '[';
    for (size_t i = 0; i < Values.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      for (size_t j = 0; j < Values[i].size(); ++j) {
        if (j > 0) out += ',';
        // A NaN or infinite cell, even one nested in a list, ends the writing here.
        if (base::Error err = models::AppendJSON(out, Values[i][j])) return err;
      }
      out += ']';
    }
    out += ']';
  }
  if (Err) {
    key("err");
    out += QuoteJSON(Err.Text());
  }
  out += '}';
  return {};
}

// The partial text stays local, so a caller gets either the complete object or the error.
base::Result<std::string> Row::MarshalJSON() const {
  std::string out;
  if (base::Error err = AppendJSON(out)) return std::unexpected(err);
  return out;
}

}  // namespace kestrodb::models
