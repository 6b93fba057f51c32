#include "models/role.h"

namespace models {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

base::Result<std::shared_ptr<Role>> Roles::FindByName(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& r : *this)
    if (r && Lower(r->Name) == want) return r;
  return base::Fail("Role not found");
}

base::Result<std::shared_ptr<Role>> Roles::FindBySlug(std::string_view slug) const {
  for (const auto& r : *this)
    if (r && r->Slug == slug) return r;
  return base::Fail("Role not found");
}

}  // namespace models
