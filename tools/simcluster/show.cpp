/*
 * Builds the answer of a SHOW statement from sample points rather than from stored lists of names.
 * ShowSample picks the statement kind, Matching fetches the sample and applies the WHERE
 * condition, and the case then gathers names, tags or fields from what is left. Page cuts the rows
 * to the requested window, and Series and Result give them their JSON shape. Errors travel as
 * base::Result up to ShowSample, which turns them into an "error" object. SampleFigures counts on
 * its own path, without a statement or a condition.
 */
#include "simcluster/show.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "simcluster/condition.h"
#include "simcluster/sample.h"

namespace simcluster {

using json = nlohmann::json;
namespace kq = kestrodb::kestroql;

namespace {

// The sample of `sources` in every policy of its database, each measurement
// cut to the points that match `where`; measurements left without points
// are dropped.
base::Result<std::vector<Measurement>> Matching(const Data& d, const kq::Sources* sources, std::string_view db,
                                                const kq::Expr* where, std::int64_t now_ns) {
  // The sources are resolved before the condition is built, so when both are bad the error of the
  // sources is the one reported.
  auto sample = SampleOf(d, sources, db, false);
  if (!sample) return sample;
  auto cond = Condition::Make(where, now_ns);
  if (!cond) return base::Fail(cond.error());
  for (Measurement& m : *sample) std::erase_if(m.points, [&](const Point& p) { return !cond->Matches(p); });
  // This runs without a WHERE condition too, so a measurement that had no points to begin with is
  // also dropped.
  std::erase_if(*sample, [](const Measurement& m) { return m.points.empty(); });
  return sample;
}

// `all` from `offset` on, at most `limit` of them (0: no limit).
template <class T>
std::vector<T> Page(std::vector<T> all, std::int64_t offset, std::int64_t limit) {
  // The offset is clamped to the size, so one past the end leaves an empty list. A negative offset
  // must not get this far: converted to size_t it would become huge and erase everything.
  if (offset > 0) all.erase(all.begin(), all.begin() + std::min<std::size_t>(all.size(), offset));
  // The size test keeps resize from growing the list with empty entries. Of 5 entries, offset 3
  // leaves 2, and limit 4 then changes nothing.
  if (limit > 0 && all.size() > static_cast<std::size_t>(limit)) all.resize(limit);
  return all;
}

// One series of texts; without a name when `name` is empty.
json Series(const std::string& name, std::vector<std::string> columns, const std::vector<std::vector<std::string>>& rows) {
  json one = json::object();
  if (!name.empty()) one["name"] = name;
  one["columns"] = std::move(columns);
  json values = json::array();
  for (const auto& row : rows) values.push_back(row);
  one["values"] = std::move(values);
  return one;
}

// An empty array yields an object without a "series" member, so callers can hand over whatever
// they gathered without checking it first.
json Result(json series) {
  json result = json::object();
  if (!series.empty()) result["series"] = std::move(series);
  return result;
}

// Whether the tag key `key` is one SHOW TAG VALUES asks for.
bool KeyWanted(const kq::ShowTagValuesStatement& s, const std::string& key) {
  // For a list only membership counts; the operator is not looked at.
  if (const auto* list = kq::As<kq::ListLiteral>(s.TagKeyExpr)) {
    return std::find(list->Vals.begin(), list->Vals.end(), key) != list->Vals.end();
  }
  // Comparing two truth values covers both operators. For != 'host', the key host gives true ==
  // false and is left out, while region gives false == false and is kept.
  if (const auto* text = kq::As<kq::StringLiteral>(s.TagKeyExpr)) return (key == text->Val) == (s.Op == kq::EQUALS);
  if (const auto* re = kq::As<kq::RegexLiteral>(s.TagKeyExpr)) {
    // The pattern may match anywhere in the key, so /os/ accepts host. A literal without a
    // compiled pattern selects no key, whichever operator is used.
    return re->Val != nullptr && re2::RE2::PartialMatch(key, *re->Val) == (s.Op == kq::MATCHES);
  }
  return false;
}

}  // namespace

std::optional<json> ShowSample(const kq::Statement& s, const Data& d, std::string_view db, std::int64_t now_ns) {
  using K = kq::NodeKind;
  const auto fail = [](const base::Error& err) { return json{{"error", err.Text()}}; };
  switch (s.kind()) {
    case K::ShowMeasurementsStatement: {
      const auto& show = static_cast<const kq::ShowMeasurementsStatement&>(s);
      kq::Sources only;
      if (show.Source) only.push_back(show.Source);
      auto sample = Matching(d, &only, db, show.Condition.get(), now_ns);
      if (!sample) return fail(sample.error());
      std::vector<std::vector<std::string>> names;
      for (const Measurement& m : *sample) names.push_back({m.name});
      names = Page(std::move(names), show.Offset, show.Limit);
      // Without this return, an empty page would still show a "measurements" series with no
      // values.
      if (names.empty()) return Result(json::array());
      return Result(json::array({Series("measurements", {"name"}, names)}));
    }
    case K::ShowSeriesStatement: {
      const auto& show = static_cast<const kq::ShowSeriesStatement&>(s);
      auto sample = Matching(d, show.Sources.get(), db, show.Condition.get(), now_ns);
      if (!sample) return fail(sample.error());
      std::vector<std::vector<std::string>> keys;
      for (const Measurement& m : *sample)
        for (auto& key : m.SeriesKeys()) keys.push_back({std::move(key)});
      // LIMIT and OFFSET count through the keys of all measurements together, not within each one.
      keys = Page(std::move(keys), show.Offset, show.Limit);
      if (keys.empty()) return Result(json::array());
      return Result(json::array({Series("", {"key"}, keys)}));
    }
    case K::ShowTagKeysStatement: {
      const auto& show = static_cast<const kq::ShowTagKeysStatement&>(s);
      auto sample = Matching(d, show.Sources.get(), db, show.Condition.get(), now_ns);
      if (!sample) return fail(sample.error());
      json series = json::array();
      // SOFFSET and SLIMIT choose measurements before their keys are known, so a measurement that
      // ends up with no rows still uses up one place of SLIMIT.
      for (const Measurement& m : Page(std::move(*sample), show.SOffset, show.SLimit)) {
        std::set<std::string> keys;
        for (const Point& p : m.points)
          for (const auto& [key, value] : p.tags) keys.insert(key);
        std::vector<std::vector<std::string>> rows;
        for (const auto& key : keys) rows.push_back({key});
        rows = Page(std::move(rows), show.Offset, show.Limit);
        if (!rows.empty()) series.push_back(Series(m.name, {"tagKey"}, rows));
      }
      return Result(std::move(series));
    }
    case K::ShowTagValuesStatement: {
      const auto& show = static_cast<const kq::ShowTagValuesStatement&>(s);
      auto sample = Matching(d, show.Sources.get(), db, show.Condition.get(), now_ns);
      if (!sample) return fail(sample.error());
      json series = json::array();
      for (const Measurement& m : *sample) {
        // The set removes the repeats that come from many points and sorts by key, then value.
        // LIMIT therefore counts pairs across keys: with two host values and one region, LIMIT 2
        // returns both hosts and no region.
        std::set<std::vector<std::string>> pairs;
        for (const Point& p : m.points)
          for (const auto& [key, value] : p.tags)
            if (KeyWanted(show, key)) pairs.insert({key, value});
        auto rows = Page(std::vector<std::vector<std::string>>(pairs.begin(), pairs.end()), show.Offset, show.Limit);
        if (!rows.empty()) series.push_back(Series(m.name, {"key", "value"}, rows));
      }
      return Result(std::move(series));
    }
    case K::ShowFieldKeysStatement: {
      const auto& show = static_cast<const kq::ShowFieldKeysStatement&>(s);
      auto sample = Matching(d, show.Sources.get(), db, nullptr, now_ns);
      if (!sample) return fail(sample.error());
      json series = json::array();
      for (const Measurement& m : *sample) {
        std::set<std::string> fields;
        for (const Point& p : m.points)
          for (const auto& [field, value] : p.fields) fields.insert(field);
        std::vector<std::vector<std::string>> rows;
        // The type is a constant; the field's value is not inspected.
        for (const auto& field : fields) rows.push_back({field, "float"});
        rows = Page(std::move(rows), show.Offset, show.Limit);
        if (!rows.empty()) series.push_back(Series(m.name, {"fieldKey", "fieldType"}, rows));
      }
      return Result(std::move(series));
    }
    default:
      return std::nullopt;
  }
}

Figures SampleFigures(const Data& d, std::string_view db) {
  Figures f;
  for (const Measurement& m : HeldSample(d, db, "")) {
    ++f.measurements;
    f.series += static_cast<std::int64_t>(m.SeriesKeys().size());
  }
  return f;
}

}  // namespace simcluster
