// IteratorOptions: what a query iterator reads and how it groups it (the
// expression, auxiliary fields, sources, group-by window, dimensions, fill,
// condition, time range, order and limits), with its window arithmetic and
// its binary form, the protobuf message kestroql.IteratorOptions.
//
// The query engine that builds iterators from these options is not part of
// this package; SelectStatement.GroupByOffset takes the record.
//
// Thread safety: plain values. Reading from several threads is safe;
// UnmarshalBinary needs exclusive access to its receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"

namespace kestrodb::kestroql {

// A group-by window: its length and its offset, in nanoseconds.
struct Interval {
  std::int64_t Duration = 0;
  std::int64_t Offset = 0;
  // True when Duration is 0, whatever the offset.
  bool IsZero() const { return Duration == 0; }
  friend bool operator==(const Interval&, const Interval&) = default;
};

// The series and point counts of an iterator.
struct IteratorStats {
  std::int64_t SeriesN = 0;
  std::int64_t PointN = 0;
  // Adds the other counts to these (wrapping, like the counters it sums).
  void Add(const IteratorStats& other);
};

// A query iterator. Implemented by the query engine, not here.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual base::Error Close() = 0;
  virtual IteratorStats Stats() const = 0;
};

struct IteratorOptions {
  ExprPtr Expr;                                // a reference for raw values, a call for an aggregate; or null
  std::vector<std::shared_ptr<VarRef>> Aux;    // auxiliary fields with their types
  std::shared_ptr<kestroql::Sources> Sources = std::make_shared<kestroql::Sources>();  // never null
  kestroql::Interval Interval;
  std::vector<std::string> Dimensions;         // tag keys to group by
  FillOption Fill = FillNull;
  FillValueType FillValue;                     // used with FillNumber
  ExprPtr Condition;                           // or null
  std::int64_t StartTime = 0;                  // first time of the range, ns
  std::int64_t EndTime = 0;                    // last time of the range, ns, inclusive
  bool Ascending = false;
  std::int64_t Limit = 0, Offset = 0;          // points
  std::int64_t SLimit = 0, SOffset = 0;        // series
  bool Dedupe = false;
  std::stop_token InterruptCh;                 // raised when the query is interrupted; never encoded

  // True when Expr is absent or a variable reference.
  bool MergeSorted() const;
  // StartTime when ascending, else EndTime.
  std::int64_t SeekTime() const;
  // The window [start, end) of the group-by interval that holds `t`: with
  // no interval, [StartTime, EndTime + 1). Windows are aligned to Offset
  // modulo Duration and always contain `t`; ends saturate at the int64
  // range instead of wrapping.
  std::pair<std::int64_t, std::int64_t> Window(std::int64_t t) const;
  // The unit of a derivative: the duration argument of a two-argument call,
  // else the group-by interval when positive, else one second.
  kestroql::Interval DerivativeInterval() const;
  // The unit of elapsed(): the duration argument of a two-argument call,
  // else one nanosecond.
  kestroql::Interval ElapsedInterval() const;

  // The encoded kestroql.IteratorOptions message.
  base::Result<std::string> MarshalBinary() const;
  // Replaces the whole record with the decoded `data`; on error the record
  // is left as it was.
  base::Error UnmarshalBinary(std::string_view data);
};

}  // namespace kestrodb::kestroql
