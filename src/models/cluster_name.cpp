#include "models/cluster_name.h"

#include <string>

#include "models/mapper.h"
#include "validate/validators/validators.h"

namespace models {

validate::Errors ValidateClusterName(std::string_view field, std::string_view name) {
  return validate::Validate(
      validate::validators::StringLengthAtMost(std::string(field), std::string(name), kStringColumnSize));
}

}  // namespace models
