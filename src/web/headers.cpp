/*
 * Keeps the fields in one vector and scans it from the front for each lookup, so repeated names
 * stay apart and in order.
 */
#include "web/headers.h"

#include "base/ascii.h"

#include <algorithm>

namespace web {
bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldAscii(a, b); }

// The view points into the stored field, so a later Set, Add or Del may leave it dangling.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

// The field moves to the end of the order. The value must not be a view into these fields, since
// Del runs before Add copies it.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace web
