// Measurement: one measurement of a database's series index, with its
// series by ID, the series IDs of every tag key/value pair and the field
// names seen for it.
//
// Invariants kept by AddSeries and DropSeries: every ID list is ascending
// without duplicates; no tag value has an empty list and no tag key an
// empty value table. IDs are appended, and a list is sorted only when an ID
// arrives out of order.
//
// The measurement's lock guards everything but `Name`. It comes second in
// the index's lock order: the index lock may be held while it is taken,
// never the other way round, and a series lock may be taken under it. The
// lock is not reentrant: a member that holds it calls only the lock-free
// forms (`hasField`, the condition evaluators that say so).
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrodb/tsdb/series.h"
#include "kestrodb/tsdb/series_ids.h"
#include "kestrodb/tsdb/string_hash.h"

namespace kestrodb::tsdb {

class DatabaseIndex;

class Measurement {
 public:
  explicit Measurement(std::string name) : Name(std::move(name)) {}
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;

  const std::string Name;

  // {"name": Name}, or {} for an empty name.
  std::string MarshalJSON() const;

  // Field names seen for this measurement.
  bool HasField(std::string_view name) const;
  void SetFieldName(std::string_view name);
  std::vector<std::string> FieldNames() const;  // no defined order

  // The series of an ID, or null.
  std::shared_ptr<tsdb::Series> SeriesByID(std::uint64_t id) const;
  // One entry per ID, null where the measurement has no series of that ID.
  std::vector<std::shared_ptr<tsdb::Series>> SeriesByIDSlice(const SeriesIDs& ids) const;
  // Appends the key of each ID's series to `keys`, in the order of the IDs;
  // IDs the measurement has no series for are skipped.
  std::vector<std::string> AppendSeriesKeysByID(std::vector<std::string> keys, const SeriesIDs& ids) const;
  // Keys of every series, no defined order.
  std::vector<std::string> SeriesKeys() const;
  // IDs of every series, ascending.
  SeriesIDs SeriesIDsAll() const;

  bool HasTagKey(std::string_view key) const;
  bool HasSeries() const;
  // Every tag key, ascending in byte order.
  std::vector<std::string> TagKeys() const;
  // Every value of a tag key, no defined order; empty for an unknown key.
  std::vector<std::string> TagValues(std::string_view key) const;

  // Adds a series that has its ID: false when the measurement already has
  // a series of that ID.
  bool AddSeries(const std::shared_ptr<tsdb::Series>& s);
  // Removes a series (by its ID) and its tag pairs' entries; nothing when
  // absent.
  void DropSeries(const std::shared_ptr<tsdb::Series>& s);

 private:
  friend class DatabaseIndex;

  bool hasField(std::string_view name) const;  // caller holds mu_

  mutable std::shared_mutex mu_;
  StringSet fieldNames_;
  std::unordered_map<std::uint64_t, std::shared_ptr<tsdb::Series>> seriesByID_;
  StringMap<StringMap<SeriesIDs>> seriesByTagKeyValue_;
  SeriesIDs seriesIDs_;
};

}  // namespace kestrodb::tsdb
