#include "simcluster/sample.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "kestrodb/services/meta/time.h"

namespace simcluster {

using json = nlohmann::json;
namespace kq = kestrodb::kestroql;

namespace {

// One point: its time in nanoseconds, tags and fields.
struct Point {
  std::int64_t time;
  std::map<std::string, std::string> tags;
  std::map<std::string, double> fields;
};

struct Measurement {
  std::string name;
  std::vector<Point> points;
};

// Six points per host, ten seconds apart, from a time with nanoseconds in
// it so that every precision cuts something.
constexpr std::int64_t kSampleStart = 1767571200123456789;  // 2026-01-05T00:00:00.123456789Z
constexpr std::int64_t kStep = 10'000'000'000;

const std::vector<Measurement>& Sample() {
  static const std::vector<Measurement> sample = [] {
    std::vector<Measurement> out{{"cpu", {}}, {"mem", {}}};
    for (int i = 0; i < 6; ++i) {
      for (int host = 1; host <= 2; ++host) {
        const std::map<std::string, std::string> tags{{"host", "server0" + std::to_string(host)}};
        const std::int64_t t = kSampleStart + i * kStep;
        out[0].points.push_back({t, tags, {{"usage_idle", 90.5 - i - host}, {"usage_user", 6.25 + i + host}}});
        out[1].points.push_back({t, tags, {{"used_percent", 40.0 + 2 * i + host}}});
      }
    }
    for (auto& m : out) {
      std::stable_sort(m.points.begin(), m.points.end(), [](const Point& a, const Point& b) { return a.time < b.time; });
    }
    return out;
  }();
  return sample;
}

const Measurement* Find(std::string_view name) {
  for (const auto& m : Sample()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

std::optional<json> EpochTime(std::int64_t ns, std::string_view epoch) {
  if (epoch.empty()) return json(kestrodb::services::meta::Time::FromUnixNano(ns).Format());
  static const std::map<std::string, std::int64_t, std::less<>> units{
      {"ns", 1}, {"u", 1000}, {"µ", 1000}, {"ms", 1'000'000}, {"s", 1'000'000'000},
      {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  auto it = units.find(epoch);
  if (it == units.end()) return std::nullopt;
  return json(ns / it->second);
}

json SelectSample(const kq::SelectStatement& s, std::string_view db, std::string_view epoch) {
  if (s.Sources->empty() || (*s.Sources)[0]->kind() != kq::NodeKind::Measurement) return json::object();
  const auto& source = static_cast<const kq::Measurement&>(*(*s.Sources)[0]);
  const std::string_view database = source.Database.empty() ? db : std::string_view(source.Database);
  if (database.empty()) return json{{"error", "database name required"}};
  const Measurement* m = database == kSampleDatabase ? Find(source.Name) : nullptr;
  if (m == nullptr || m->points.empty()) return json::object();

  // The columns: every field and tag for "*", else the names asked for.
  std::vector<std::string> names;
  if (s.HasFieldWildcard()) {
    std::set<std::string> all;
    for (const auto& [k, v] : m->points.front().fields) all.insert(k);
    for (const auto& [k, v] : m->points.front().tags) all.insert(k);
    names.assign(all.begin(), all.end());
  } else {
    for (const auto& f : *s.Fields) {
      if (f->Expr && f->Expr->kind() == kq::NodeKind::VarRef) {
        const auto& ref = static_cast<const kq::VarRef&>(*f->Expr);
        if (ref.Val != "time") names.push_back(ref.Val);
      }
    }
  }
  if (names.empty()) return json::object();

  std::vector<const Point*> points;
  for (const auto& p : m->points) points.push_back(&p);
  if (!s.TimeAscending()) std::reverse(points.begin(), points.end());
  if (s.Offset > 0) points.erase(points.begin(), points.begin() + std::min<std::size_t>(points.size(), s.Offset));
  if (s.Limit > 0 && points.size() > static_cast<std::size_t>(s.Limit)) points.resize(s.Limit);

  json values = json::array();
  for (const Point* p : points) {
    auto t = EpochTime(p->time, epoch);
    if (!t) return json{{"error", "invalid epoch: " + std::string(epoch)}};
    json row = json::array({*t});
    for (const auto& n : names) {
      if (auto f = p->fields.find(n); f != p->fields.end()) {
        row.push_back(f->second);
      } else if (auto tag = p->tags.find(n); tag != p->tags.end()) {
        row.push_back(tag->second);
      } else {
        row.push_back(nullptr);
      }
    }
    values.push_back(std::move(row));
  }
  std::vector<std::string> columns{"time"};
  columns.insert(columns.end(), names.begin(), names.end());
  return json{{"series", json::array({json{{"name", m->name}, {"columns", columns}, {"values", std::move(values)}}})}};
}

json ShowSampleMeasurements(std::string_view db) {
  if (db.empty()) return json{{"error", "database name required"}};
  if (db != kSampleDatabase) return json::object();
  json values = json::array();
  for (const auto& m : Sample()) values.push_back(json::array({m.name}));
  return json{{"series", json::array({json{{"name", "measurements"}, {"columns", {"name"}}, {"values", values}}})}};
}

}  // namespace simcluster
