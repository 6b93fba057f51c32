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
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/tag_set.h"
#include "kestrodb/tsdb/series.h"
#include "kestrodb/tsdb/series_filter.h"
#include "kestrodb/tsdb/series_ids.h"
#include "kestrodb/tsdb/string_hash.h"
#include "kestrodb/tsdb/string_set.h"
#include "kestrodb/tsdb/tag_filter.h"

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

  // Selection by a WHERE condition. Tag comparisons are answered from the
  // ID lists; comparisons of fields (and anything that needs the stored
  // values) select every series and leave the comparison as its filter;
  // time comparisons (the reference "time" in any letter case) select every
  // series without a filter. The only error is "invalid expression: <text>"
  // for a comparison without a variable reference.

  // The IDs of the series that can match; every series for no condition.
  // Takes the read lock.
  base::Result<SeriesIDs> SeriesIDsAllOrByExpr(const kestroql::ExprPtr& condition) const;

  // The selected series grouped by their values of the `dimensions` tags
  // (a missing tag counts as the empty value): one tag set per group, in
  // ascending order of the group key (MarshalTags of the group's tags), its
  // series keys ascending with their filters (null: no test). Holds the
  // read lock for the whole call.
  base::Result<std::vector<kestroql::TagSet>> TagSets(const std::vector<std::string>& dimensions,
                                                      const kestroql::ExprPtr& condition) const;

  // "can not use field in GROUP BY clause: <name>" for the first GROUP BY
  // reference that names a field of this measurement.
  base::Error ValidateGroupBy(const kestroql::SelectStatement& stmt) const;

  // Per tag key (every key of the measurement when `keys` is empty), the
  // values that the series of `ids` carry; keys no such series carries get
  // no entry. Takes the read lock.
  std::map<std::string, stringSet> tagValuesByKeyAndSeriesID(const std::vector<std::string>& keys,
                                                             const SeriesIDs& ids) const;

  // The tag keys selected by a condition on "_tagKey" (=, !=, =~, !~,
  // joined by AND and OR). Comparisons of other names leave the selection
  // unconstrained. Fails for no condition or an expression it cannot read.
  // Takes the read lock through TagKeys, so the caller must not hold it.
  base::Result<TagKeySelection> TagKeysByExpr(const kestroql::ExprPtr& condition) const;

 private:
  friend class DatabaseIndex;

  // IDs with the filters left for them: one filter for every ID (`uniform`,
  // as a single comparison gives), or a table.
  struct Selection {
    SeriesIDs ids;
    FilterExprs filters;
    kestroql::ExprPtr uniform;
    bool isUniform = false;

    // The filter of an ID; null when the selection has none for it.
    kestroql::ExprPtr filterOf(std::uint64_t id) const;
  };
  // The result of the rule for one comparison.
  struct Leaf {
    SeriesIDs ids;
    kestroql::ExprPtr filter;
  };

  // The functions below expect the caller to hold mu_ (for reading).
  bool hasField(std::string_view name) const;
  // Whether a reference names a field: by its type, or, untyped, when the
  // measurement has a field of that name.
  bool refersToField(const kestroql::VarRef& ref) const;
  // The value table of a tag key, or null.
  const StringMap<SeriesIDs>* tagValuesOf(std::string_view key) const;
  // Filter per selected series: every series for no condition or a
  // condition on time only; filters that are the literal true become null.
  base::Result<FilterExprs> filters(const kestroql::ExprPtr& condition) const;
  base::Result<SeriesIDs> seriesIDsAllOrByExpr(const kestroql::ExprPtr& condition) const;
  base::Result<Selection> walkWhereForSeriesIds(const kestroql::ExprPtr& expr) const;
  // `expr` is a BinaryExpr.
  base::Result<Leaf> idsForExpr(const kestroql::ExprPtr& expr) const;

  // Tag keys passing the filter (takes the read lock).
  stringSet tagKeysByFilter(const TagFilter& f) const;

  mutable std::shared_mutex mu_;
  StringSet fieldNames_;
  std::unordered_map<std::uint64_t, std::shared_ptr<tsdb::Series>> seriesByID_;
  StringMap<StringMap<SeriesIDs>> seriesByTagKeyValue_;
  SeriesIDs seriesIDs_;
};

}  // namespace kestrodb::tsdb
