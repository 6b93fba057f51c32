/*
 * Turns submitted form values into a database form, collecting every problem as a message instead
 * of stopping at the first.
 */
#include "models/database_form.h"

#include <charconv>

#include "models/cluster_name.h"

namespace models {

validate::Errors DatabaseForm::Validate() {
  validate::Errors e = ValidateClusterName("Retention Policy", RententionPolicy);
  e.Append(ValidateClusterName("Name", Name));
  e.Append(Errors);
  Errors = e;
  return e;
}

DatabaseForm NewDatabaseForm(const FormValueSource& form) {
  DatabaseForm f;
  f.Name = form("name");
  f.RententionPolicy = form("retention-policy");
  if (auto d = base::ParseDuration(form("duration")))
    f.Duration = *d;
  else
    f.Errors.Add("Duration", "is not valid");
  std::string rf = form("replication-factor");
  std::string_view s = rf;
  // from_chars accepts a minus sign but no plus, so one plus is dropped: "+3" gives 3. "3x" fails
  // because parsing stops early, and 2147483648 exceeds the 32-bit range.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < INT32_MIN || n > INT32_MAX)
    f.Errors.Add("Replication Factor", "is not an integer");
  else
    f.ReplicationFactor = n;
  f.Validate();
  return f;
}

}  // namespace models
