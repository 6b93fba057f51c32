/*
 * Applies a single upper bound, kStringColumnSize, to the name; an empty name passes, since no
 * lower bound is set.
 */
#include "models/display_name.h"

#include "models/mapper.h"
#include "validate/validators/validators.h"

namespace models {

validate::Errors ValidateDisplayName(const std::string& name) {
  return validate::Validate(validate::validators::StringLengthAtMost("Display Name", name, kStringColumnSize));
}

}  // namespace models
