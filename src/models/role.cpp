#include "models/role.h"

#include "base/ascii.h"

namespace models {

base::Result<std::shared_ptr<Role>> Roles::FindByName(std::string_view name) const {
  std::string want = base::ToLowerAscii(name);
  for (const auto& r : *this)
    if (r && base::ToLowerAscii(r->Name) == want) return r;
  return base::Fail("Role not found");
}

base::Result<std::shared_ptr<Role>> Roles::FindBySlug(std::string_view slug) const {
  for (const auto& r : *this)
    if (r && r->Slug == slug) return r;
  return base::Fail("Role not found");
}

}  // namespace models
