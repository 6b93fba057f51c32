/*
 * Looks up roles by scanning the list in order: a name lookup takes the first match, while a slug
 * lookup reads on to the end to prove the match unique. Null entries are skipped.
 */
#include "models/role.h"

#include "base/ascii.h"

namespace models {

base::Result<std::shared_ptr<Role>> Roles::FindByName(std::string_view name) const {
  std::string want = base::ToLowerAscii(name);
  for (const auto& r : *this)
    if (r && base::ToLowerAscii(r->Name) == want) return r;
  return base::Fail("Role not found");
}

const base::Error kErrAmbiguousSlug = base::Error::Http(
    409, "More than one role of the cluster has this slug: rename or drop one of them on the cluster first.");

base::Result<std::shared_ptr<Role>> Roles::FindBySlug(std::string_view slug) const {
  std::shared_ptr<Role> found;
  for (const auto& r : *this) {
    if (!r || r->Slug != slug) continue;
    // A second match ends the scan, so the first is never returned.
    if (found) return base::Fail(kErrAmbiguousSlug);
    found = r;
  }
  if (!found) return base::Fail("Role not found");
  return found;
}

}  // namespace models
