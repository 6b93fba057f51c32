// Statistic: one named set of counters with the tags that identify it.
//
// JSON form: {"name": ..., "tags": {...}, "values": {...}}, all three keys
// always written (empty tables as {}).
//
// Thread safety: a plain value; not synchronised.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "kestrodb/models/tags.h"
#include "kestrodb/models/value.h"

namespace kestrodb::models {

struct Statistic {
  std::string Name{};
  models::Tags Tags{};
  std::map<std::string, Value> Values{};

  // The JSON text; fails only for values JSON cannot hold (NaN, infinities).
  base::Result<std::string> MarshalJSON() const;
};

}  // namespace kestrodb::models
