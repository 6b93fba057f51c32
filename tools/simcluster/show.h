// The SHOW statements that read the sample series (sample.h) as the
// simulated data nodes answer them, and the figures of a database that its
// monitoring readings give, counted from the same series so that the two
// always agree:
//   - SHOW MEASUREMENTS [WITH MEASUREMENT = name | =~ /pattern/]: "name";
//   - SHOW SERIES [FROM ...]: "key", as "cpu,host=server01";
//   - SHOW TAG KEYS [FROM ...]: "tagKey", a series per measurement;
//   - SHOW TAG VALUES [FROM ...] WITH KEY = k | != k | =~ /p/ | !~ /p/ |
//     IN (k, ...): "key" and "value", a series per measurement;
//   - SHOW FIELD KEYS [FROM ...]: "fieldKey" and "fieldType".
// Each takes a WHERE condition (condition.h; a measurement, series or tag
// is listed when one of its points matches), LIMIT and OFFSET (SHOW TAG
// KEYS also SLIMIT and SOFFSET).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrodb/kestroql/ast.h"
#include "simcluster/state.h"

namespace simcluster {

// The result of `s` on database `db` of the meta data `d` (series, none or
// {"error": ...}); nullopt for a statement other than those above. `now_ns`
// is now().
std::optional<nlohmann::json> ShowSample(const kestrodb::kestroql::Statement& s, const Data& d, std::string_view db,
                                         std::int64_t now_ns);

// What database `db` holds: the measurements SHOW MEASUREMENTS lists and the
// series SHOW SERIES lists, both without a condition.
struct Figures {
  std::int64_t measurements = 0;
  std::int64_t series = 0;
};
Figures SampleFigures(const Data& d, std::string_view db);

}  // namespace simcluster
