// The check of a name the console sends a cluster to create under it (a
// database, a retention policy, a role, a cluster user). The cluster keeps
// the name, and every list the console answers of the cluster's databases,
// roles or users repeats it (a role's name in each of its users' rows, a
// database's in each permission of each role that holds one there), so it
// is held to the length of the console's own names; a blank one would be
// kept as a thing without a name, that no screen can show, open or drop.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "validate/errors.h"

namespace models {

// Under the field's key: "<Field> can not be blank." for a name that is
// empty or holds only white space (validate::validators::IsBlank), "<Field>
// must be at most 255 characters long." for one of more than 255 characters
// (code points); none otherwise. Blanks around other characters are part
// of the name.
validate::Errors ValidateClusterName(std::string_view field, std::string_view name);

}  // namespace models
