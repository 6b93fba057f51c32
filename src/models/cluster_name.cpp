#include "models/cluster_name.h"

#include <string>

#include "models/mapper.h"
#include "validate/validators/validators.h"

namespace models {

validate::Errors ValidateClusterName(std::string_view field, std::string_view name) {
  namespace v = validate::validators;
  // A blank name is said to be blank, however long it is.
  if (v::IsBlank(name)) return validate::Validate(v::StringIsNotBlank(std::string(field), std::string(name)));
  return validate::Validate(v::StringLengthAtMost(std::string(field), std::string(name), kStringColumnSize));
}

}  // namespace models
