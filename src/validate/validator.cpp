/*
 * Runs the checks in vector order against one new collection, passing over null pointers.
 */
#include "validate/validator.h"

namespace validate {

Errors Validate(const std::vector<std::unique_ptr<Validator>>& checks) {
  Errors errors;
  for (const auto& v : checks)
    if (v) v->IsValid(errors);
  return errors;
}

}  // namespace validate
