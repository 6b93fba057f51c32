// The form for creating a database on a cluster.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "validate/errors.h"

namespace models {

// A source of form values: the value of a named field, or "" when absent.
using FormValueSource = std::function<std::string(std::string_view name)>;

struct DatabaseForm {
  std::string Name;
  // The retention policy's name ("retention-policy"). "Rentention" is the
  // field's established name, misspelling included: keep it as it is.
  std::string RententionPolicy;
  base::Duration Duration = 0;
  std::int64_t ReplicationFactor = 0;
  validate::Errors Errors;

  // "Retention Policy" and "Name" held to the rule of names a cluster
  // keeps (ValidateClusterName), followed by the messages the form already
  // held; the result becomes Errors.
  validate::Errors Validate();
};

// Reads "name", "retention-policy", "duration" ("is not valid" under
// "Duration" when it does not parse) and "replication-factor" ("is not an
// integer" under "Replication Factor"), then validates.
DatabaseForm NewDatabaseForm(const FormValueSource& form);

}  // namespace models
