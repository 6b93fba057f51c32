#include "kestrodb/models/tags.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrodb/models/escape.h"

namespace kestrodb::models {

Tags Tags::Merge(const Tags& other) const {
  Tags out(*this);
  for (const auto& [k, v] : other) out.insert_or_assign(k, v);
  return out;
}

std::string Tags::HashKey() const {
  if (empty()) return {};
  std::vector<std::pair<std::string, std::string>> escaped;
  escaped.reserve(size());
  size_t total = 0;
  for (const auto& [k, v] : *this) {
    std::string ev = escapeTag(v);
    if (ev.empty()) continue;
    std::string ek = escapeTag(k);
    total += ek.size() + ev.size() + 2;
    escaped.emplace_back(std::move(ek), std::move(ev));
  }
  // Escaping can change the order of keys ("a=" sorts before "a>", but
  // "a\=" after it), so sort the escaped forms.
  std::stable_sort(escaped.begin(), escaped.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(total);
  for (const auto& [k, v] : escaped) {
    out += ',';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

}  // namespace kestrodb::models
