#include "actions/presenters/user_roles.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "dravenite/meta/permission.h"
#include "models/mapper.h"
#include "models/user.h"

namespace actions::presenters {

namespace {

// Whether the role holds one of the permissions numbered 1 (ViewAdmin) to
// 16 (CopyShard) on the database.
bool Counts(const metamaster::Role& role, std::string_view database) {
  for (std::int64_t n = 1; n <= 16; ++n) {
    if (role.Permissions.Contains(database, static_cast<dravenite::meta::Permission>(n))) return true;
  }
  return false;
}

}  // namespace

void SortUserRoles(UserRolesList& rows) {
  std::sort(rows.begin(), rows.end(), [](const UserRoles& a, const UserRoles& b) { return a.Name < b.Name; });
}

void to_json(nlohmann::ordered_json& j, const UserRoles& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["roles"] = r.Roles;
}

base::Result<UserRolesList> UserRolePresentations(metamaster::Client& client, models::Tx& tx,
                                                  std::string_view database, std::string_view role) {
  auto assignments = client.UserRoleAssignments();
  if (!assignments) return base::Fail(assignments.error());
  UserRolesList rows;
  for (const auto& [user, roles] : *assignments) {
    std::string names;
    for (const auto& r : roles) {
      if (!role.empty() && r.Name != role) continue;
      if (!Counts(r, database)) continue;
      if (!names.empty()) names += ", ";
      names += r.Name;
    }
    if (names.empty()) continue;
    UserRoles row{0, user, names};
    auto console = models::UserByEmail(tx, user);
    if (console) {
      row.ID = console->ID;
      row.Name = console->FullName();
    } else if (!console.error().Is(models::kErrNoRows)) {
      return base::Fail(console.error());
    }
    rows.push_back(std::move(row));
  }
  SortUserRoles(rows);
  return rows;
}

}  // namespace actions::presenters
