// Tables of a parsed TOML document.
//
// A `Table` maps keys to key/value pairs, sub-tables and lists of array-table
// elements. The root table owns the whole tree, including the list of input
// code points that every node's `Data` refers into. Entries keep the order in
// which they were first stored, so walking a table is deterministic.
//
// Built by the syntax-tree builder; read-only afterwards, so a finished tree
// may be read from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "toml/ast/value.h"

namespace toml::ast {

enum class TableType : uint8_t { Normal = 0, Array = 1 };
// "normal" or "array".
std::string_view TableTypeString(TableType t);

struct KeyValue {
  std::string Key;
  std::unique_ptr<ast::Value> Value;
  int64_t Line = 0;
};

struct Table;
using TableList = std::vector<std::unique_ptr<Table>>;

// One entry of a table: a key/value, a sub-table or a list of array tables.
using Field = std::variant<std::unique_ptr<KeyValue>, std::unique_ptr<Table>, TableList>;

// Table entries in first-stored order, with lookup by key.
class Fields {
 public:
  Field* Find(std::string_view key);
  const Field* Find(std::string_view key) const;
  // Stores `f` under a key that is not yet present and returns it.
  Field& Insert(std::string key, Field f);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, Field>> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

struct Table {
  ast::Position Position;
  int64_t Line = 0;
  std::string Name;
  ast::Fields Fields;
  TableType Type = TableType::Normal;
  Runes Data;

  int Pos() const { return Position.Begin; }
  int End() const { return Position.End; }
  std::string Source() const { return RunesToString(Data); }

  // Set on the root only: the input code points all `Data` views refer into.
  std::shared_ptr<const std::u32string> input;
};

}  // namespace toml::ast
