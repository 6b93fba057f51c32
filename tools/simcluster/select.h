// SELECT as the simulated data nodes evaluate it on the sample series
// (sample.h): fields and tags by name or wildcard, a WHERE condition
// (condition.h), GROUP BY tags and time(interval[, offset]) with the
// aggregates mean, count, sum, min, max, first and last (a lone selector
// may bring fields and tags of the point it selects), fill(null | none |
// number | previous), ORDER BY time, LIMIT, OFFSET, SLIMIT and SOFFSET.
//
// As on a cluster: an aggregate without GROUP BY time is stamped with the
// start of the time range (the epoch without one), a lone selector with its
// point's time; GROUP BY time reaches from the lower time bound (else the
// first point's window) to the upper one (else now), and count() reads 0
// where a window is empty and fill does not say otherwise. Anything else
// (other functions, arithmetic, aggregates of tags, INTO, a SELECT of tags
// alone, more time windows than the limit) answers an error naming what is
// not evaluated.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrodb/kestroql/ast.h"
#include "simcluster/state.h"

namespace simcluster {

// The result of `s` (series, none, or {"error": ...}) on database `db` of
// the meta data `d`; `now_ns` is now(), `max_windows` the most time windows
// one statement may ask for.
nlohmann::json Select(const kestrodb::kestroql::SelectStatement& s, const Data& d, std::string_view db,
                      std::string_view epoch, std::int64_t now_ns, std::int64_t max_windows);

}  // namespace simcluster
