#include "validate/validator.h"

namespace validate {

Errors Validate(std::initializer_list<std::reference_wrapper<const Validator>> checks) {
  Errors errors;
  for (const Validator& v : checks) v.IsValid(errors);
  return errors;
}

Errors Validate(const std::vector<std::unique_ptr<Validator>>& checks) {
  Errors errors;
  for (const auto& v : checks)
    if (v) v->IsValid(errors);
  return errors;
}

}  // namespace validate
