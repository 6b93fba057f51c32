// Presenters: cluster data turned into display rows.
//
// UserRolePresentations builds the "users" rows of the database manager:
// one row per cluster user who, through at least one of their roles, holds
// a permission on the database (or on every resource), named by the console
// user whose e-mail address equals the cluster user's name when there is
// one, with the names of those roles.
//
// Thread safety: runs on the request's thread (it uses the request's store
// transaction); the client is shared and safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "metamaster/client.h"
#include "models/tx.h"

namespace actions::presenters {

// One row. JSON keys, in this order: "id", "name", "roles".
struct UserRoles {
  std::int64_t ID = 0;   // the matching console user's ID; 0 when none matches
  std::string Name;      // that console user's full name, else the cluster user's name
  std::string Roles;     // the counted roles' names joined by ", "

  friend bool operator==(const UserRoles&, const UserRoles&) = default;
};

// Rows sorted by name, byte by byte ("Zeta" before "alpha").
using UserRolesList = std::vector<UserRoles>;
void SortUserRoles(UserRolesList& rows);

void to_json(nlohmann::ordered_json& j, const UserRoles& r);

// Counts `bytes` more of what is being built; an error stops the building
// (the answer would be too large).
using TakeBytes = std::function<base::Error(std::size_t bytes)>;

// The rows for `database`, only counting the role named `role` when it is
// not empty. The meta node's failure and store failures other than a
// missing console user are the error, and so is the first error of `take`
// (when given), which is told the rows' bytes as they are made, before they
// are kept: together exactly what the rows' JSON list takes without its
// brackets (rows joined by commas, as to_json writes each).
base::Result<UserRolesList> UserRolePresentations(metamaster::Client& client, models::Tx& tx,
                                                  std::string_view database, std::string_view role,
                                                  const TakeBytes& take = {});

}  // namespace actions::presenters
