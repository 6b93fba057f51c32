// The checks of a cluster's display name (products.display_name), shared by
// the record's own validation and the renames that write that column alone
// (the internal API's cluster update, the setup API's cluster step).
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include "validate/errors.h"

namespace models {

// "Display Name must be at most 255 characters long." under "display_name"
// for a name longer than its column; none otherwise.
validate::Errors ValidateDisplayName(const std::string& name);

}  // namespace models
