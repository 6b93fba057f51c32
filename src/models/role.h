// The console's role view: roles of a cluster with their permissions and
// users, as the role pages and API show them.
//
// Thread safety: plain records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace models {

struct Location {
  std::int64_t ID = 0;
  std::string Name;
};
using Locations = std::vector<std::shared_ptr<Location>>;

struct Permission {
  std::int64_t ID = 0;
  std::string Name;
  std::string Code;
  std::string Description;
  models::Locations Locations;
};
using Permissions = std::vector<std::shared_ptr<Permission>>;

struct Role {
  std::int64_t ID = 0;
  std::string Name;
  std::string Slug;
  models::Permissions Permissions;
  std::vector<std::string> Users;  // cluster user names

  std::size_t UserCount() const { return Users.size(); }
};

struct Roles : std::vector<std::shared_ptr<Role>> {
  using std::vector<std::shared_ptr<Role>>::vector;
  // The first role whose name equals `name` ignoring letter case; else the
  // error "Role not found".
  base::Result<std::shared_ptr<Role>> FindByName(std::string_view name) const;
  // The role whose slug equals `slug` exactly; "Role not found" when none
  // has it, kErrAmbiguousSlug when more than one has (names that differ in
  // letter case, blanks or hyphens only, made on the cluster by other
  // tools), so that the slug never acts on a role it may not mean.
  base::Result<std::shared_ptr<Role>> FindBySlug(std::string_view slug) const;
};

// 409: the slug of the path names more than one role of the cluster.
extern const base::Error kErrAmbiguousSlug;

}  // namespace models
