/*
 * Keeps one constant set of points, built on first use, and answers reads by filtering it against
 * the meta data passed in, so dropping a database or shard group changes nothing here. SampleOf
 * resolves each source to a database and policy, failing on names the meta data lacks, then
 * matches what HeldSample lets through by name or pattern. EpochTime turns nanosecond times into
 * what an answer shows.
 */
#include "simcluster/sample.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kestrodb/services/meta/time.h"

namespace simcluster {

using json = nlohmann::json;
namespace km = kestrodb::services::meta;

namespace {

// Six points per host, ten seconds apart, from a time with nanoseconds in
// it so that every precision cuts something.
constexpr std::int64_t kSampleStart = 1767571200123456789;  // 2026-01-05T00:00:00.123456789Z
constexpr std::int64_t kStep = 10'000'000'000;

const std::vector<Measurement>& Sample() {
  static const std::vector<Measurement> sample = [] {
    std::vector<Measurement> out{{"cpu", {}}, {"mem", {}}};
    // Time is the outer loop so that each measurement's points stay in time order, which Select
    // relies on. The first cpu point (i 0, host 1) has usage_idle 89.5 and usage_user 7.25; the
    // last (i 5, host 2) has 83.5 and 13.25.
    for (int i = 0; i < 6; ++i) {
      for (int host = 1; host <= 2; ++host) {
        const kestrodb::models::Tags tags{{"host", "server0" + std::to_string(host)}};
        const std::int64_t t = kSampleStart + i * kStep;
        out[0].points.push_back({t, tags, {{"usage_idle", 90.5 - i - host}, {"usage_user", 6.25 + i + host}}});
        out[1].points.push_back({t, tags, {{"used_percent", 40.0 + 2 * i + host}}});
      }
    }
    return out;
  }();
  return sample;
}

}  // namespace

std::vector<std::string> Measurement::SeriesKeys() const {
  std::set<std::string> keys;
  // The set folds the six points of a host into one key and yields the keys sorted.
  for (const Point& p : points) keys.insert(name + p.tags.HashKey());
  return {keys.begin(), keys.end()};
}

std::vector<Measurement> HeldSample(const Data& d, std::string_view database, std::string_view policy) {
  if (database != kSampleDatabase || (!policy.empty() && policy != kSamplePolicy)) return {};
  const auto* info = d.Database(database);
  // Looked up by the constant, not by `policy`, which may be empty here.
  const auto* rp = info == nullptr ? nullptr : info->RetentionPolicy(kSamplePolicy);
  if (rp == nullptr) return {};
  auto held = [&](const Point& p) {
    const km::Time t = km::Time::FromUnixNano(p.time);
    return std::any_of(rp->ShardGroups.begin(), rp->ShardGroups.end(),
                       [&](const auto& sg) {
                         // A truncated group holds only times before its truncation: a point
                         // exactly at TruncatedAt is dropped.
                         return !sg.Deleted() && sg.Contains(t) && !(sg.Truncated() && !t.Before(sg.TruncatedAt));
                       });
  };
  std::vector<Measurement> out;
  for (const Measurement& m : Sample()) {
    Measurement kept{m.name, {}};
    std::copy_if(m.points.begin(), m.points.end(), std::back_inserter(kept.points), held);
    if (!kept.points.empty()) out.push_back(std::move(kept));
  }
  return out;
}

base::Result<std::vector<Measurement>> SampleOf(const Data& d, const kestrodb::kestroql::Sources* sources,
                                                std::string_view db, bool default_policy) {
  namespace kq = kestrodb::kestroql;
  // Where a source reads: its database and policy, checked as a cluster
  // checks them.
  auto where = [&](const kq::Measurement* m) -> base::Result<std::pair<std::string, std::string>> {
    std::string database = m != nullptr && !m->Database.empty() ? m->Database : std::string(db);
    if (database.empty()) return base::Fail("database name required");
    const auto* info = d.Database(database);
    if (info == nullptr) return base::Fail(fmt::format("database not found: {}", database));
    std::string policy = m != nullptr ? m->RetentionPolicy : std::string();
    // Without `default_policy` an empty name stays empty, skips the check below and means any
    // policy to HeldSample.
    if (policy.empty() && default_policy) policy = info->DefaultRetentionPolicy;
    if (!policy.empty() && info->RetentionPolicy(policy) == nullptr)
      return base::Fail(fmt::format("retention policy not found: {}", policy));
    return std::make_pair(std::move(database), std::move(policy));
  };
  std::vector<Measurement> out;
  auto add = [&](const Measurement& m) {
    // Two sources can name the same measurement. Since HeldSample yields points for one database
    // and policy only, an equal name means equal points and the second copy can be left out.
    if (std::none_of(out.begin(), out.end(), [&](const Measurement& o) { return o.name == m.name; })) out.push_back(m);
  };
  if (sources == nullptr || sources->empty()) {
    auto at = where(nullptr);
    if (!at) return base::Fail(at.error());
    return HeldSample(d, at->first, at->second);
  }
  for (const auto& source : *sources) {
    const auto* m = kq::As<kq::Measurement>(source);
    if (m == nullptr) continue;
    auto at = where(m);
    if (!at) return base::Fail(at.error());
    for (const Measurement& held : HeldSample(d, at->first, at->second)) {
      // A pattern takes precedence over the name and matches anywhere in it, so "p" finds "cpu";
      // one without a compiled expression matches nothing.
      if (m->Regex != nullptr ? m->Regex->Val != nullptr && re2::RE2::PartialMatch(held.name, *m->Regex->Val)
                              : held.name == m->Name)
        add(held);
    }
  }
  std::sort(out.begin(), out.end(), [](const Measurement& a, const Measurement& b) { return a.name < b.name; });
  return out;
}

std::optional<json> EpochTime(std::int64_t ns, std::string_view epoch) {
  if (epoch.empty()) return json(km::Time::FromUnixNano(ns).Format());
  static const std::map<std::string, std::int64_t, std::less<>> units{
      {"ns", 1}, {"u", 1000}, {"µ", 1000}, {"ms", 1'000'000}, {"s", 1'000'000'000},
      {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  auto it = units.find(epoch);
  if (it == units.end()) return std::nullopt;
  // Integer division cuts the rest off: 1767571200123456789 is 1767571200123 in "ms" and
  // 1767571200 in "s".
  return json(ns / it->second);
}

base::Error NotEvaluated(std::string_view what) {
  return base::Error::New(fmt::format("the simulated cluster does not evaluate {}", what));
}

}  // namespace simcluster
