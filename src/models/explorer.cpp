/*
 * Ties the record's members to their column names and bounds the two sized texts, with the same
 * limit for both.
 */
#include "models/explorer.h"

#include "models/product.h"
#include "validate/validators/validators.h"

namespace models {

const std::vector<Field<Explorer>>& Explorer::Fields() {
  // Built on the first call and shared by later ones; ID and the two timestamps are not listed.
  static const std::vector<Field<Explorer>> f = {
      Col("user_id", &Explorer::UserID),
      IDColumn("cluster_id", &Explorer::ClusterID),
      Col("data", &Explorer::Data),
      Col("name", &Explorer::Name),
  };
  return f;
}

validate::Errors Explorer::Validate() const {
  using validate::validators::StringLengthAtMost;
  return validate::Validate(StringLengthAtMost("ClusterID", ClusterID, kStringColumnSize),
                            StringLengthAtMost("Name", Name, kStringColumnSize));
}

}  // namespace models
