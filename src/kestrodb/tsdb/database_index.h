// DatabaseIndex: the in-memory series index of one database: its
// measurements, its series by key, the last series ID handed out, and the
// two counters of its statistics.
//
// Series IDs start at 1 and are never reused. The index owns its
// measurements and series; a measurement refers to the same series objects,
// and a series refers back to its measurement (weakly).
//
// Locks and their order. The index lock guards the two tables and lastID_;
// while it is held a measurement lock or a series lock may be taken, never
// the other way round, and a series lock is always taken last. Lookups and
// listings take the read lock; creation checks under the read lock and again
// under the write lock, so concurrent creators of one measurement or series
// get one object. Every decision to create or drop a measurement is made
// (or made again) under the write lock: a series is only ever added to the
// measurement the table holds at that moment, and a measurement is only
// dropped when, under the write lock, it is still the table's and still has
// no series. The counters change only by what a table change actually did,
// with atomic additions, never under a lock of their own; Statistics reads
// them without any lock.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/models/statistic.h"
#include "kestrodb/models/tags.h"
#include "kestrodb/tsdb/measurement.h"
#include "kestrodb/tsdb/measurements.h"
#include "kestrodb/tsdb/series.h"
#include "kestrodb/tsdb/string_hash.h"
#include "kestrodb/tsdb/tag_filter.h"

namespace kestrodb::tsdb {

// Counters of an index, read and changed only atomically.
struct IndexStatistics {
  std::atomic<std::int64_t> NumSeries{0};
  std::atomic<std::int64_t> NumMeasurements{0};
};

// Measurements selected by a condition. `Constrained` is false when the
// condition said nothing about measurements: the caller then applies no
// restriction.
struct MeasurementSelection {
  tsdb::Measurements Items;
  bool Constrained = false;
};

class DatabaseIndex {
 public:
  // An empty index of the named database.
  explicit DatabaseIndex(std::string database) : name_(std::move(database)) {}
  DatabaseIndex(const DatabaseIndex&) = delete;
  DatabaseIndex& operator=(const DatabaseIndex&) = delete;

  const std::string& name() const { return name_; }
  const IndexStatistics& stats() const { return stats_; }

  // One statistic "database" with the tags {"database": name} merged with
  // `tags` (a caller's "database" wins) and the values "numSeries" and
  // "numMeasurements".
  std::vector<models::Statistic> Statistics(const models::Tags& tags) const;

  std::shared_ptr<tsdb::Series> Series(std::string_view key) const;
  std::vector<std::string> SeriesKeys() const;  // no defined order
  std::int64_t SeriesN() const;
  // The measurement of exactly this name, or null.
  std::shared_ptr<tsdb::Measurement> Measurement(std::string_view name) const;
  // The measurements that exist, in the order of `names` (absent names
  // skipped, repeated names repeated).
  tsdb::Measurements MeasurementsByName(const std::vector<std::string>& names) const;
  // (number of measurements, number of series).
  std::pair<std::int64_t, std::int64_t> MeasurementSeriesCounts() const;
  // Number of series whose shard set holds `shardID`.
  std::int64_t SeriesShardN(std::uint64_t shardID) const;
  // Every measurement, no defined order.
  tsdb::Measurements Measurements() const;
  // The series' own tags, or null when the series is absent. Read-only.
  const models::Tags* TagsForSeries(std::string_view key) const;

  // The measurement of the unescaped `name`, created when missing.
  std::shared_ptr<tsdb::Measurement> CreateMeasurementIndexIfNotExists(std::string_view name);
  // The series of s->Key: the existing one when the key is known (then `s`
  // is left untouched), else `s` itself, given the next ID and added to the
  // measurement of the unescaped `measurementName` (created when missing).
  std::shared_ptr<tsdb::Series> CreateSeriesIndexIfNotExists(std::string_view measurementName,
                                                            std::shared_ptr<tsdb::Series> s);

  // Assigns a shard to the series of `key`; nothing when absent.
  void AssignShard(std::string_view key, std::uint64_t shardID);
  // Unassigns a shard from the series of `key`; a series left without
  // shards leaves the index, and a measurement left without series with it.
  void UnassignShard(std::string_view key, std::uint64_t shardID);
  // UnassignShard of every series key with the shard.
  void RemoveShard(std::uint64_t shardID);

  // The measurements selected by a condition on "_name" and tag values
  // (=, !=, =~, !~, joined by AND and OR), sorted by name. Comparisons of
  // system names ("_series" and the like) leave the selection
  // unconstrained, as does no condition. Holds the read lock for the whole
  // call.
  base::Result<MeasurementSelection> MeasurementsByExpr(const kestroql::ExprPtr& condition) const;
  // The measurements whose name the expression matches, no defined order.
  tsdb::Measurements MeasurementsByRegex(const re2::RE2& re) const;

  // Drops a measurement and all its series; nothing when absent.
  void DropMeasurement(std::string_view name);
  // Drops the series of the given keys (whatever their shards), and each
  // measurement left without series.
  void DropSeries(const std::vector<std::string>& keys);

 private:
  // Caller holds mu_ for writing.
  std::shared_ptr<tsdb::Measurement> createMeasurementLocked(std::string_view name);
  void dropMeasurementLocked(std::string_view name);
  // Drops `m` when the table still holds it and it has no series.
  void dropMeasurementIfEmptyLocked(const std::shared_ptr<tsdb::Measurement>& m);
  // Caller holds mu_ (for reading).
  base::Result<MeasurementSelection> measurementsByExpr(const kestroql::ExprPtr& expr) const;
  tsdb::Measurements measurementsByNameFilter(const TagFilter& f) const;
  // Takes each measurement's read lock.
  tsdb::Measurements measurementsByTagFilters(const std::vector<TagFilter>& filters) const;

  mutable std::shared_mutex mu_;  // guards measurements_, series_, lastID_
  StringMap<std::shared_ptr<tsdb::Measurement>> measurements_;
  StringMap<std::shared_ptr<tsdb::Series>> series_;
  std::uint64_t lastID_ = 0;
  const std::string name_;
  IndexStatistics stats_;
};

// The grouping key of a tag table: the keys in ascending byte order each
// followed by '|', then the values in the same order joined by '|'. Nothing
// is escaped; an empty table gives the empty text.
//   {b: 2, a: 1} -> "a|b|1|2"   {a: ""} -> "a|"
std::string MarshalTags(const std::map<std::string, std::string>& tags);

}  // namespace kestrodb::tsdb
