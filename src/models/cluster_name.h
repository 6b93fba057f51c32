// The check of a name the console sends a cluster to create under it (a
// database, a retention policy, a role, a cluster user). The cluster keeps
// the name, and every list the console answers of the cluster's databases,
// roles or users repeats it (a role's name in each of its users' rows, a
// database's in each permission of each role that holds one there), so it
// is held to the length of the console's own names.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "validate/errors.h"

namespace models {

// "<Field> must be at most 255 characters long." under the field's key for
// a name of more than 255 characters (code points); none otherwise.
validate::Errors ValidateClusterName(std::string_view field, std::string_view name);

}  // namespace models
