// Saved data-explorer views (table explorers).
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/mapper.h"
#include "validate/errors.h"

namespace models {

struct Explorer {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string ClusterID{};
  std::string Data{};  // the saved view as the browser sent it
  std::string Name{};
  Time CreatedAt{};
  Time UpdatedAt{};

  static std::string_view TableName() { return "explorers"; }
  static const std::vector<Field<Explorer>>& Fields();

  // The lengths of the texts the table's sized columns keep (cluster ID and
  // name); the saved view's own column has no bound of its own.
  validate::Errors Validate() const;
};

using Explorers = std::vector<Explorer>;

}  // namespace models
