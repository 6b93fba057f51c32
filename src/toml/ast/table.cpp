#include "toml/ast/table.h"

namespace toml::ast {

std::string_view TableTypeString(TableType t) {
  static constexpr std::string_view kNames[] = {"normal", "array"};
  return kNames[static_cast<uint8_t>(t) & 1];
}

Field* Fields::Find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Field* Fields::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Field& Fields::Insert(std::string key, Field f) {
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(f));
  return entries_.back().second;
}

}  // namespace toml::ast
