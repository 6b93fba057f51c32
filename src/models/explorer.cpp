#include "models/explorer.h"

namespace models {

const std::vector<Field<Explorer>>& Explorer::Fields() {
  static const std::vector<Field<Explorer>> f = {
      Col("user_id", &Explorer::UserID),
      Col("cluster_id", &Explorer::ClusterID),
      Col("data", &Explorer::Data),
      Col("name", &Explorer::Name),
  };
  return f;
}

}  // namespace models
