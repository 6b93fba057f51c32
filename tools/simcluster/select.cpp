/*
 * Evaluates one SELECT over the sample points and returns its result as JSON, or an object with
 * "error" for what it refuses. The statement is checked as written, then a copy is rewritten so
 * that wildcards become typed references, and its fields become columns. Matching points are
 * grouped by measurement and tag values, aggregates are computed per time window, and each group
 * with rows becomes one series. Groups hold pointers into the sample, which must therefore outlive
 * them, and the window walk needs their points in time order.
 */
#include "simcluster/select.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "kestrodb/kestroql/iterator_options.h"
#include "kestrodb/kestroql/select_rewrite.h"
#include "simcluster/condition.h"
#include "simcluster/sample.h"

namespace simcluster {

using json = nlohmann::json;
namespace kq = kestrodb::kestroql;

namespace {

// What the sample measurements hold, for the expansion of wildcards and the
// typing of references; the sample has float fields only.
class SampleFields : public kq::IteratorCreator {
 public:
  explicit SampleFields(const std::vector<Measurement>& sample) : sample_(sample) {}
  base::Result<std::unique_ptr<kq::Iterator>> CreateIterator(const kq::IteratorOptions&) override {
    return base::Fail(NotEvaluated("iterators"));
  }
  base::Result<std::shared_ptr<kq::Sources>> ExpandSources(const kq::Sources&) override {
    return base::Fail(NotEvaluated("source expansion"));
  }
  // Ignores the sources it is given, because `sample_` is already narrowed to them; the result is
  // the union over those measurements.
  base::Result<kq::FieldsAndDimensions> FieldDimensions(const kq::Sources&) override {
    kq::FieldsAndDimensions fd;
    for (const Measurement& m : sample_) {
      for (const Point& p : m.points) {
        for (const auto& [name, value] : p.fields) fd.Fields[name] = kq::TypeFloat;
        for (const auto& [key, value] : p.tags) fd.Dimensions.insert(key);
      }
    }
    return fd;
  }

 private:
  // Borrowed: the sample must outlive this object.
  const std::vector<Measurement>& sample_;
};

// One column after the time: a field or tag read as it is, or an aggregate
// of a field.
struct Column {
  std::string ref;
  kq::DataType type = kq::TypeUnknown;
  std::string call;  // empty for a value read as it is
};

// A selector picks one existing point, so that point's time and other values can be shown beside
// the result.
bool IsSelector(std::string_view call) { return call == "min" || call == "max" || call == "first" || call == "last"; }

bool IsAggregate(std::string_view call) {
  return IsSelector(call) || call == "mean" || call == "count" || call == "sum";
}

// A field wins over a tag of the same name unless the column is typed as a tag. A point holding
// neither gives null, as a mem point does for usage_idle.
json ValueOf(const Point& p, const Column& c) {
  if (c.type != kq::TypeTag) {
    if (auto f = p.fields.find(c.ref); f != p.fields.end()) return f->second;
  }
  if (auto t = p.tags.find(c.ref); t != p.tags.end()) return t->second;
  return nullptr;
}

// An aggregate over the points of one window; `point` is the point a
// selector chose.
struct Reading {
  json value;
  const Point* point = nullptr;
  bool empty = true;
};

Reading Aggregate(const Column& c, const std::vector<const Point*>& points) {
  Reading r;
  double sum = 0, chosen = 0;
  std::int64_t n = 0;
  for (const Point* p : points) {
    auto f = p->fields.find(c.ref);
    if (f == p->fields.end()) continue;
    const double v = f->second;
    ++n;
    sum += v;
    // The first point with the field is taken whatever the call, which is all "first" needs;
    // "last" replaces it each time and so depends on time order. The strict comparisons keep the
    // earliest point on a tie.
    if (r.point == nullptr || (c.call == "min" && v < chosen) || (c.call == "max" && v > chosen) || c.call == "last") {
      r.point = p;
      chosen = v;
    }
  }
  if (n == 0) {
    r.point = nullptr;
    // A count of nothing is 0 but `empty` stays true, so fill can still replace the value or drop
    // the window.
    r.value = c.call == "count" ? json(0) : json(nullptr);
    return r;
  }
  r.empty = false;
  if (c.call == "count") {
    r.value = n;
  } else if (c.call == "sum") {
    r.value = sum;
  } else if (c.call == "mean") {
    r.value = sum / static_cast<double>(n);
  } else {
    r.value = chosen;
  }
  if (!IsSelector(c.call)) r.point = nullptr;
  return r;
}

json FillValue(const kq::FillValueType& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return nullptr;
}

// A series being built: its measurement, its tag values (one per GROUP BY
// tag) and its points, by time.
struct Group {
  std::string name;
  std::vector<std::string> tags;
  std::vector<const Point*> points;
};

struct Row {
  std::int64_t time;
  std::vector<json> values;
};

}  // namespace

json Select(const kq::SelectStatement& in, const Data& d, std::string_view db, std::string_view epoch,
            std::int64_t now_ns, std::int64_t max_windows) {
  const auto fail = [](const base::Error& err) { return json{{"error", err.Text()}}; };
  if (in.Target) return fail(NotEvaluated("SELECT INTO"));
  // Refused as the statement was written, before its references are typed.
  for (const auto& f : *in.Fields) {
    const auto* call = kq::As<kq::Call>(f->Expr);
    const bool read = kq::As<kq::VarRef>(f->Expr) != nullptr || kq::As<kq::Wildcard>(f->Expr) != nullptr;
    const bool aggregate = call != nullptr && IsAggregate(call->Name) && call->Args.size() == 1 &&
                           (kq::As<kq::VarRef>(call->Args[0]) != nullptr || kq::As<kq::Wildcard>(call->Args[0]) != nullptr);
    if (!read && !aggregate) return fail(NotEvaluated(f->Expr->String()));
  }
  auto cond = Condition::Make(in.Condition.get(), now_ns);
  if (!cond) return fail(cond.error());
  auto sample = SampleOf(d, in.Sources.get(), db, true);
  if (!sample) return fail(sample.error());
  SampleFields held(*sample);
  // RewriteFields gets a clone, so the caller's statement keeps its wildcards. `s` below refers
  // into `rewritten`, which has to stay alive to the end.
  auto rewritten = kq::RewriteFields(in.Clone(), held);
  if (!rewritten) return fail(rewritten.error());
  kq::SelectStatement& s = **rewritten;
  s.RewriteTimeFields();

  std::vector<Column> columns;
  // Positions in `columns`, which keeps the order of the fields: for max(usage_idle), usage_user,
  // `calls` is {0} and `plain` is {1}. Values are written back at these positions.
  std::vector<std::size_t> calls, plain;
  for (const auto& f : *s.Fields) {
    if (const auto* ref = kq::As<kq::VarRef>(f->Expr)) {
      plain.push_back(columns.size());
      columns.push_back({ref->Val, ref->Type, ""});
      continue;
    }
    const auto* call = kq::As<kq::Call>(f->Expr);
    const auto* arg = call != nullptr && call->Args.size() == 1 ? kq::As<kq::VarRef>(call->Args[0]) : nullptr;
    // Checked again after the rewrite: what is left must be an aggregate of exactly one reference.
    if (arg == nullptr || !IsAggregate(call->Name)) return fail(NotEvaluated(f->Expr->String()));
    if (arg->Type == kq::TypeTag) return fail(NotEvaluated(fmt::format("{}() of the tag {}", call->Name, arg->Val)));
    calls.push_back(columns.size());
    columns.push_back({arg->Val, arg->Type, call->Name});
  }
  const bool lone_selector = calls.size() == 1 && IsSelector(columns[calls[0]].call);
  // A plain value beside an aggregate has to come from one point, and only a lone selector names
  // one.
  if (!calls.empty() && !plain.empty() && !lone_selector) return fail(NotEvaluated(s.Fields->String()));
  if (calls.empty() && std::all_of(columns.begin(), columns.end(), [](const Column& c) { return c.type == kq::TypeTag; }))
    return fail(NotEvaluated("a SELECT of tags alone"));

  std::vector<std::string> by_tags;
  std::int64_t interval = 0, offset = 0;
  for (const auto& dim : *s.Dimensions) {
    if (const auto* ref = kq::As<kq::VarRef>(dim->Expr)) {
      by_tags.push_back(ref->Val);
      continue;
    }
    const auto* call = kq::As<kq::Call>(dim->Expr);
    auto every = s.GroupByInterval();
    auto shift = s.GroupByOffset();
    // The interval divides the time range below, so zero and negative ones must stop here.
    if (call == nullptr || call->Name != "time" || !every || !shift || *every <= 0)
      return fail(NotEvaluated("GROUP BY " + dim->String()));
    interval = *every;
    offset = *shift;
  }

  // The matching points, by series; an aggregate reads only the points
  // that hold one of its fields.
  auto aggregated = [&](const Point& p) {
    return std::any_of(calls.begin(), calls.end(), [&](std::size_t i) { return p.fields.contains(columns[i].ref); });
  };
  // The map's order, by measurement and then by tag values, is the order of the series in the
  // answer.
  std::map<std::pair<std::string, std::vector<std::string>>, Group> groups;
  for (const Measurement& m : *sample) {
    for (const Point& p : m.points) {
      // Skipping points without an aggregated field keeps mean(usage_idle) over cpu and mem from
      // creating a mem series with nothing but empty windows.
      if (!cond->Matches(p) || (!calls.empty() && !aggregated(p))) continue;
      std::vector<std::string> key;
      for (const auto& tag : by_tags) {
        auto it = p.tags.find(tag);
        // Points lacking the tag share a group under the empty text.
        key.push_back(it == p.tags.end() ? std::string() : it->second);
      }
      Group& g = groups[{m.name, key}];
      g.name = m.name;
      g.tags = key;
      g.points.push_back(&p);
    }
  }

  // The time windows of an aggregate: [start, start + interval) each; one
  // window holding everything without GROUP BY time.
  std::vector<std::int64_t> windows;
  std::int64_t lower = cond->min_time, upper = cond->max_time;
  if (!calls.empty()) {
    if (interval == 0) {
      // The row of the single window is stamped with the lower time bound, or 0 when there is
      // none.
      windows.push_back(cond->has_min() ? cond->min_time : 0);
    } else if (!groups.empty()) {
      // Without a lower bound the windows start at the earliest point of all groups, so every
      // series gets the same windows.
      if (!cond->has_min()) {
        lower = upper;
        for (const auto& [k, g] : groups) lower = std::min(lower, g.points.front()->time);
      }
      if (!cond->has_max()) upper = now_ns;
      kq::IteratorOptions opt;
      opt.Interval = {interval, offset};
      const std::int64_t first = opt.Window(lower).first, last = opt.Window(upper).first;
      // Both end windows count: with interval 10, offset 0 and times 5 to 25, the starts are 0, 10
      // and 20, so (20 - 0) / 10 + 1 = 3. The 128-bit arithmetic keeps far-apart bounds from
      // overflowing.
      const __int128 count = lower > upper ? 0 : (__int128{last} - first) / interval + 1;
      // Tested before the list is filled, so a huge range costs no memory.
      if (count > max_windows)
        return fail(NotEvaluated(fmt::format("more than {} GROUP BY time windows in one statement (this one asks for {}); "
                                             "bound the time in WHERE",
                                             max_windows, static_cast<std::int64_t>(count))));
      for (__int128 i = 0; i < count; ++i) windows.push_back(static_cast<std::int64_t>(first + i * interval));
    }
  }

  std::vector<Group*> order;
  for (auto& [k, g] : groups) order.push_back(&g);
  // The offset is clamped to the number of series and applied before the limit: with two hosts,
  // SOFFSET 1 SLIMIT 1 leaves the second. A series that later yields no rows still counts here.
  if (s.SOffset > 0) order.erase(order.begin(), order.begin() + std::min<std::size_t>(order.size(), s.SOffset));
  if (s.SLimit > 0 && order.size() > static_cast<std::size_t>(s.SLimit)) order.resize(s.SLimit);

  json series = json::array();
  for (Group* g : order) {
    std::vector<Row> rows;
    if (calls.empty()) {
      for (const Point* p : g->points) {
        Row row{p->time, {}};
        bool any_field = false;
        for (const Column& c : columns) {
          row.values.push_back(ValueOf(*p, c));
          any_field = any_field || (c.type != kq::TypeTag && p->fields.contains(c.ref));
        }
        // Tags alone do not make a row; the point must hold at least one selected field.
        if (any_field) rows.push_back(std::move(row));
      }
    } else {
      std::optional<std::vector<json>> previous;
      // This position moves on from window to window and never back, so the windows must be in
      // ascending order.
      auto next = g->points.begin();
      for (const std::int64_t start : windows) {
        std::vector<const Point*> in_window;
        if (interval == 0) {
          in_window = g->points;
        } else {
          const __int128 end = __int128{start} + interval;
          while (next != g->points.end() && (*next)->time < start) ++next;
          // The last window may reach past `upper`. When the condition sets no upper bound, this
          // test leaves out points later than now_ns.
          for (; next != g->points.end() && (*next)->time < end && (*next)->time <= upper; ++next)
            in_window.push_back(*next);
        }
        Row row{start, std::vector<json>(columns.size())};
        bool all_empty = true;
        const Point* selected = nullptr;
        for (std::size_t i : calls) {
          Reading r = Aggregate(columns[i], in_window);
          if (r.empty) {
            if (s.Fill == kq::FillNumber) r.value = FillValue(s.FillValue);
            // `previous` holds the filled row, so a value carries over several gaps: 5, gap, gap
            // becomes 5, 5, 5. Gaps before the first value stay null.
            if (s.Fill == kq::FillPrevious) r.value = previous ? (*previous)[i] : json(nullptr);
          }
          all_empty = all_empty && r.empty;
          row.values[i] = std::move(r.value);
          // With several calls this keeps the last one's point, which is harmless because `plain`
          // is then empty and the row time is not changed.
          selected = r.point;
        }
        // One aggregate with a value is enough to keep the row.
        if (all_empty && s.Fill == kq::FillNone) continue;
        for (std::size_t i : plain) row.values[i] = selected != nullptr ? ValueOf(*selected, columns[i]) : json(nullptr);
        // With GROUP BY time the row keeps the window's start instead of the chosen point's time.
        if (interval == 0 && lone_selector && selected != nullptr) row.time = selected->time;
        previous = row.values;
        rows.push_back(std::move(row));
      }
    }
    // Reversed only now, because filling from the previous row needs ascending time, yet before
    // the cuts below, so that a descending LIMIT 1 returns the latest row.
    if (!s.TimeAscending()) std::reverse(rows.begin(), rows.end());
    if (s.Offset > 0) rows.erase(rows.begin(), rows.begin() + std::min<std::size_t>(rows.size(), s.Offset));
    if (s.Limit > 0 && rows.size() > static_cast<std::size_t>(s.Limit)) rows.resize(s.Limit);
    if (rows.empty()) continue;

    json values = json::array();
    for (Row& row : rows) {
      auto t = EpochTime(row.time, epoch);
      // An unknown epoch fails the whole statement, including series already built.
      if (!t) return fail(base::Error::New("invalid epoch: " + std::string(epoch)));
      json out = json::array({*t});
      for (json& v : row.values) out.push_back(std::move(v));
      values.push_back(std::move(out));
    }
    json one{{"name", g->name}};
    if (!by_tags.empty()) {
      json tags = json::object();
      for (std::size_t i = 0; i < by_tags.size(); ++i) tags[by_tags[i]] = g->tags[i];
      one["tags"] = std::move(tags);
    }
    one["columns"] = s.ColumnNames();
    one["values"] = std::move(values);
    series.push_back(std::move(one));
  }
  json result = json::object();
  // Without any rows the result is an empty object, with no "series" key.
  if (!series.empty()) result["series"] = std::move(series);
  return result;
}

}  // namespace simcluster
