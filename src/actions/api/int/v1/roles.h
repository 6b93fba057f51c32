// The console's view of a cluster's roles: the catalogue of the 16 console
// permissions, and the conversion of the meta nodes' roles into console
// roles that list, per catalogue permission, the databases where the role
// holds it. The role list of the internal API serves these records; the
// role pages use the same conversion.
//
// Thread safety: pure functions; RolesFromCTX runs on the request's thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/auth_records.h"
#include "models/role.h"

namespace actions::api::int_::v1 {

// The catalogue, built anew on each call: IDs 1 to 16 in catalogue order,
// each entry with the same five sample locations (ID 0).
models::Permissions permissions();

// "Data Team" -> "data-team": split at every blank, lower-cased, joined
// with "-", leading and trailing "-" removed.
std::string nameToSlug(std::string_view name);

// One console role per meta-node role (numbered from 1 in the order built),
// holding the catalogue permissions that the role has on at least one of
// the databases (a permission on the empty resource counts for all of
// them), each with those databases as locations in list order.
models::Roles buildRoles(const metamaster::Roles& roles, const std::vector<kestrodb::services::meta::DatabaseInfo>& dbs);

// The bytes of the JSON list of buildRoles(roles, dbs) as the role list
// answers it, found without building it.
std::size_t rolesAnswerBytes(const metamaster::Roles& roles,
                             const std::vector<kestrodb::services::meta::DatabaseInfo>& dbs);

// The console roles of the request's current cluster over the request's
// database list ("databases"); on failure an empty list and the error. Their
// answer is measured first and held to the bound of answers built from what
// a cluster sent (ctx::AnswerRoom, kept by the request): one that would pass
// it is refused before it is built.
base::Result<models::Roles> rolesFromCTX(ctx::Context& c);

// The console roles of the request's current cluster with their names,
// slugs and users but no permissions: what finding a role by name or slug
// needs, whatever databases the cluster holds.
base::Result<models::Roles> roleNamesFromCTX(ctx::Context& c);

}  // namespace actions::api::int_::v1
