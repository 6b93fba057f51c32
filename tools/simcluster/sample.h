// The sample series of the simulated cluster: the measurements "cpu" and
// "mem" of the database "telegraf", policy "autogen", two hosts, six points
// each, as the data nodes hold them for the statements that read them
// (select.h, show.h).
//
// A point is held while its database and policy exist and a live shard
// group of that policy covers its time: dropping the database, the policy
// or the shard group drops the points with it, as on a cluster.
//
// Times are answered as the "epoch" parameter asks: without it as RFC 3339
// texts; with "ns", "u" (or "µ"), "ms", "s", "m" or "h" as whole numbers of
// that unit, cut down as the real nodes do.
//
// Thread safety: pure functions over constant data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/models/tags.h"
#include "simcluster/state.h"

namespace simcluster {

inline constexpr std::string_view kSampleDatabase = "telegraf";
inline constexpr std::string_view kSamplePolicy = "autogen";

// One point: its time in nanoseconds, tags and fields.
struct Point {
  std::int64_t time = 0;
  kestrodb::models::Tags tags;
  std::map<std::string, double> fields;
};

// One measurement's points, by time.
struct Measurement {
  std::string name;
  std::vector<Point> points;
  // Its series keys ("cpu,host=server01"), sorted.
  std::vector<std::string> SeriesKeys() const;
};

// The sample measurements that policy `policy` of database `database`
// holds in the meta data `d`, by name, each with at least one point;
// `policy` empty: every policy of the database.
std::vector<Measurement> HeldSample(const Data& d, std::string_view database, std::string_view policy);

// The held sample measurements that `sources` name (each by name or
// pattern, in database `db` unless it names its own, in the policy it
// names, else in the database's default policy with `default_policy`, else
// in every policy), by name; null or empty `sources`: every measurement.
// Fails as a cluster does: "database name required", "database not found:
// x", "retention policy not found: x".
base::Result<std::vector<Measurement>> SampleOf(const Data& d, const kestrodb::kestroql::Sources* sources,
                                                std::string_view db, bool default_policy);

// The time `ns` in the precision `epoch` asks (see above); nullopt for an
// epoch the nodes do not know.
std::optional<nlohmann::json> EpochTime(std::int64_t ns, std::string_view epoch);

// The answer to what the data nodes do not evaluate, naming it:
// "the simulated cluster does not evaluate <what>".
base::Error NotEvaluated(std::string_view what);

}  // namespace simcluster
