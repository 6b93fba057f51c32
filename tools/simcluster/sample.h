// The sample series of the simulated cluster's sample database "telegraf"
// and the answers of the statements that read them: a SELECT of fields or
// tags from one measurement (WHERE and GROUP BY are not applied; ORDER BY
// time DESC and LIMIT are) and SHOW MEASUREMENTS.
//
// Times are answered as the "epoch" parameter asks: without it as RFC 3339
// texts; with "ns", "u" (or "µ"), "ms", "s", "m" or "h" as whole numbers of
// that unit, cut down as the real nodes do.
//
// Thread safety: pure functions over constant data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrodb/kestroql/ast.h"

namespace simcluster {

inline constexpr std::string_view kSampleDatabase = "telegraf";

// The time `ns` in the precision `epoch` asks (see above); nullopt for an
// epoch the nodes do not know.
std::optional<nlohmann::json> EpochTime(std::int64_t ns, std::string_view epoch);

// The result of `s` (series, or none) read from database `db`.
nlohmann::json SelectSample(const kestrodb::kestroql::SelectStatement& s, std::string_view db, std::string_view epoch);

// The result of SHOW MEASUREMENTS on database `db`.
nlohmann::json ShowSampleMeasurements(std::string_view db);

}  // namespace simcluster
