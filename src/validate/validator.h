// Checks and running them.
//
// A `Validator` is one check; `IsValid` adds its message to the given
// collection when the check fails. `Validate` runs checks one after another
// against a new collection and returns it.
//
// Thread safety: a check is used by one thread at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include "validate/errors.h"

namespace validate {

class Validator {
 public:
  virtual ~Validator() = default;
  virtual void IsValid(Errors& errors) const = 0;
};

// Runs every check and returns the collection.
template <class... V>
  requires(std::is_base_of_v<Validator, V> && ...)
Errors Validate(const V&... checks) {
  Errors errors;
  (checks.IsValid(errors), ...);
  return errors;
}
Errors Validate(const std::vector<std::unique_ptr<Validator>>& checks);

}  // namespace validate
