#include "actions/presenters/user_roles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "dravenite/meta/permission.h"
#include "models/json.h"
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

// A row's JSON without its ID, name and roles' text:
// {"id":,"name":,"roles":} (the two texts' quotes are counted with them).
constexpr std::size_t kRowBytes = 24;

// The digits (and sign) of `n` in JSON.
std::size_t NumberBytes(std::int64_t n) {
  std::size_t bytes = n < 0 ? 2 : 1;
  for (std::uint64_t v = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n); v >= 10; v /= 10)
    ++bytes;
  return bytes;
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
                                                  std::string_view database, std::string_view role,
                                                  const TakeBytes& take) {
  auto assignments = client.UserRoleAssignments();
  if (!assignments) return base::Fail(assignments.error());
  // Whether each role counts, asked once per role rather than once per
  // user, and what its name adds to a row's "roles" text when it does.
  struct Counted {
    bool counts = false;
    std::size_t bytes = 0;
  };
  std::map<const metamaster::Role*, Counted> counted;
  UserRolesList rows;
  for (const auto& [user, roles] : *assignments) {
    std::string names;
    for (const auto& r : roles) {
      if (!r) continue;
      if (!role.empty() && r->Name != role) continue;
      auto [it, fresh] = counted.try_emplace(r.get());
      if (fresh) {
        it->second.counts = Counts(*r, database);
        // The name inside the row's "roles" text, without the quotes:
        // escapes are written per character, so the text's bytes are the
        // sum of its names' and separators'.
        if (it->second.counts && take) it->second.bytes = models::JSONStringBytes(r->Name) - 2;
      }
      if (!it->second.counts) continue;
      // A user's row names each of its roles: the rows grow with users ×
      // roles, so they are counted as they grow, and exactly (the ", "
      // before every name but the first).
      if (take) {
        if (base::Error err = take(it->second.bytes + (names.empty() ? 0 : 2))) return base::Fail(err);
      }
      if (!names.empty()) names += ", ";
      names += r->Name;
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
    // The rest of the row: its keys, ID, name, the roles' quotes, and the
    // comma before it.
    if (take) {
      const std::size_t rest =
          kRowBytes + NumberBytes(row.ID) + models::JSONStringBytes(row.Name) + 2 + (rows.empty() ? 0 : 1);
      if (base::Error err = take(rest)) return base::Fail(err);
    }
    rows.push_back(std::move(row));
  }
  SortUserRoles(rows);
  return rows;
}

}  // namespace actions::presenters
