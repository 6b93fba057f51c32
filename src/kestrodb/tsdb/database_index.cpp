/*
 * Keeps a table of measurements and a table of series in step with each other, with the series
 * list inside each measurement and with two counters. Creation probes under the read lock, then
 * repeats the lookup under the write lock and inserts through createMeasurementLocked. Removal by
 * shard runs from RemoveShard through UnassignShard, while DropSeries and DropMeasurement start
 * from keys or a name; all of them drop a measurement through dropMeasurementLocked. Helpers
 * ending in Locked take no index lock themselves, so their callers must hold it for writing.
 */
#include "kestrodb/tsdb/database_index.h"

#include <mutex>
#include <unordered_set>

#include "kestrodb/pkg/escape/escape.h"

namespace kestrodb::tsdb {

// The two counters are loaded one after the other without the index lock, so during concurrent
// changes they may belong to slightly different moments.
std::vector<models::Statistic> DatabaseIndex::Statistics(const models::Tags& tags) const {
  models::Statistic s;
  s.Name = "database";
  s.Tags = models::Tags{{"database", name_}}.Merge(tags);
  s.Values["numSeries"] = models::Value(stats_.NumSeries.load());
  s.Values["numMeasurements"] = models::Value(stats_.NumMeasurements.load());
  return {std::move(s)};
}

// The result shares ownership, so the series stays alive for the caller even if it is dropped from
// the index after the lock is released.
std::shared_ptr<Series> DatabaseIndex::Series(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? nullptr : it->second;
}

// Returns copies of the keys, so the list can be walked without the lock; RemoveShard depends on
// this.
std::vector<std::string> DatabaseIndex::SeriesKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(series_.size());
  for (const auto& [k, s] : series_) out.push_back(k);
  return out;
}

std::int64_t DatabaseIndex::SeriesN() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(series_.size());
}

std::shared_ptr<Measurement> DatabaseIndex::Measurement(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = measurements_.find(name);
  return it == measurements_.end() ? nullptr : it->second;
}

Measurements DatabaseIndex::MeasurementsByName(const std::vector<std::string>& names) const {
  std::shared_lock lock(mu_);
  // The type needs its namespace here because the member function Measurements hides the plain
  // name inside the class.
  tsdb::Measurements out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    auto it = measurements_.find(n);
    if (it != measurements_.end()) out.push_back(it->second);
  }
  return out;
}

// Both sizes are read under one lock and so describe the same moment, which two separate calls
// could not promise.
std::pair<std::int64_t, std::int64_t> DatabaseIndex::MeasurementSeriesCounts() const {
  std::shared_lock lock(mu_);
  return {static_cast<std::int64_t>(measurements_.size()), static_cast<std::int64_t>(series_.size())};
}

std::int64_t DatabaseIndex::SeriesShardN(std::uint64_t shardID) const {
  std::shared_lock lock(mu_);
  std::int64_t n = 0;
  for (const auto& [k, s] : series_) {
    if (s->Assigned(shardID)) ++n;
  }
  return n;
}

Measurements DatabaseIndex::Measurements() const {
  std::shared_lock lock(mu_);
  tsdb::Measurements out;
  out.reserve(measurements_.size());
  for (const auto& [n, m] : measurements_) out.push_back(m);
  return out;
}

const models::Tags* DatabaseIndex::TagsForSeries(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? nullptr : &it->second->Tags;
}

// The lookup comes first because another thread may have created the measurement while the caller
// waited for the write lock. The counter rises only when an entry is really inserted.
std::shared_ptr<Measurement> DatabaseIndex::createMeasurementLocked(std::string_view name) {
  auto it = measurements_.find(name);
  if (it != measurements_.end()) return it->second;
  auto m = std::make_shared<tsdb::Measurement>(std::string(name));
  measurements_.emplace(m->Name, m);
  stats_.NumMeasurements.fetch_add(1);
  return m;
}

std::shared_ptr<Measurement> DatabaseIndex::CreateMeasurementIndexIfNotExists(std::string_view name) {
  // Unescaped before any lock is taken, and used for both lookups, so "cpu\,x" and "cpu,x" lead to
  // the same measurement.
  const std::string unescaped = pkg::escape::UnescapeString(name);
  {
    std::shared_lock lock(mu_);
    auto it = measurements_.find(unescaped);
    if (it != measurements_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  return createMeasurementLocked(unescaped);
}

std::shared_ptr<Series> DatabaseIndex::CreateSeriesIndexIfNotExists(std::string_view measurementName,
                                                                   std::shared_ptr<tsdb::Series> s) {
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(s->Key);
    if (it != series_.end()) return it->second;
  }
  const std::string unescaped = pkg::escape::UnescapeString(measurementName);
  std::unique_lock lock(mu_);
  // Another creator may have inserted this key between the release of the read lock and the taking
  // of the write lock. Without this second lookup the losing series would use up an ID and join
  // the measurement without being in the table.
  auto it = series_.find(s->Key);
  if (it != series_.end()) return it->second;
  // Looked up (or created) under the write lock: a measurement found before
  // it was taken may have been dropped since.
  std::shared_ptr<tsdb::Measurement> m = createMeasurementLocked(unescaped);
  // The ID is raised before use, so the first series gets 1 and 0 remains the mark of a series
  // outside an index. ID and measurement are set before the series enters either table, so a
  // lookup never finds it half prepared.
  s->id_ = ++lastID_;
  s->measurement_ = m;
  series_.emplace(s->Key, s);
  m->AddSeries(s);
  stats_.NumSeries.fetch_add(1);
  return s;
}

void DatabaseIndex::AssignShard(std::string_view key, std::uint64_t shardID) {
  if (std::shared_ptr<tsdb::Series> s = Series(key)) s->AssignShard(shardID);
}

void DatabaseIndex::UnassignShard(std::string_view key, std::uint64_t shardID) {
  std::shared_ptr<tsdb::Series> s = Series(key);
  // A shard that was not assigned must end the call here: a series with no shards yet would
  // otherwise pass the ShardN test below and be dropped.
  if (s == nullptr || !s->Assigned(shardID)) return;
  s->UnassignShard(shardID);
  if (s->ShardN() != 0) return;  // the series still has data elsewhere
  std::shared_ptr<tsdb::Measurement> m = s->measurement();
  // The series leaves its measurement before the index lock is taken, so the HasSeries test below
  // no longer counts it.
  if (m != nullptr) m->DropSeries(s);

  std::unique_lock lock(mu_);
  // Decided again under the write lock: meanwhile a new series may have
  // joined the measurement, or the name may stand for a new measurement.
  if (m != nullptr && !m->HasSeries()) dropMeasurementIfEmptyLocked(m);
  // Only this series' own entry is removed, once: a concurrent caller may
  // have removed it already, or a new series may hold the key by now.
  auto it = series_.find(key);
  if (it != series_.end() && it->second == s) {
    series_.erase(it);
    stats_.NumSeries.fetch_sub(1);
  }
}

void DatabaseIndex::RemoveShard(std::uint64_t shardID) {
  // Works on a copied key list without holding mu_, because UnassignShard locks mu_ itself and may
  // erase entries. Series created after the copy was made are not visited.
  for (const std::string& key : SeriesKeys()) UnassignShard(key, shardID);
}

void DatabaseIndex::dropMeasurementLocked(std::string_view name) {
  auto it = measurements_.find(name);
  if (it == measurements_.end()) return;
  // This reference keeps the measurement alive after its table entry is erased, as the loop still
  // needs its lock and its series list.
  std::shared_ptr<tsdb::Measurement> m = it->second;
  measurements_.erase(it);
  std::int64_t removed = 0;
  {
    std::shared_lock mlock(m->mu_);
    for (const auto& [id, s] : m->seriesByID_) {
      auto sit = series_.find(s->Key);
      // The entry is erased and counted only if it is this very series object, so a different
      // series under the same key survives and NumSeries stays true to the table.
      if (sit != series_.end() && sit->second == s) {
        series_.erase(sit);
        ++removed;
      }
    }
  }
  stats_.NumSeries.fetch_sub(removed);
  stats_.NumMeasurements.fetch_sub(1);
}

void DatabaseIndex::dropMeasurementIfEmptyLocked(const std::shared_ptr<tsdb::Measurement>& m) {
  auto it = measurements_.find(m->Name);
  // Comparing the pointer as well as the name protects a newer measurement that has taken the same
  // name.
  if (it == measurements_.end() || it->second != m || m->HasSeries()) return;
  dropMeasurementLocked(m->Name);
}

void DatabaseIndex::DropMeasurement(std::string_view name) {
  std::unique_lock lock(mu_);
  dropMeasurementLocked(name);
}

void DatabaseIndex::DropSeries(const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<tsdb::Measurement>> emptied;
  std::int64_t removed = 0;
  for (const std::string& key : keys) {
    auto it = series_.find(key);
    // A repeated or unknown key ends here, so {"a", "a", "nope"} with "a" present counts one
    // removal.
    if (it == series_.end()) continue;
    std::shared_ptr<tsdb::Series> s = it->second;
    std::shared_ptr<tsdb::Measurement> m = s->measurement();
    if (m != nullptr) m->DropSeries(s);
    series_.erase(it);
    ++removed;
    if (m != nullptr && !m->HasSeries()) emptied.push_back(std::move(m));
  }
  // The series of these measurements are already gone from the table and counted in removed, so
  // dropping the measurements subtracts no series a second time.
  for (const auto& m : emptied) dropMeasurementIfEmptyLocked(m);
  stats_.NumSeries.fetch_sub(removed);
}

std::string MarshalTags(const std::map<std::string, std::string>& tags) {
  std::string out;
  // Must come before the size is computed: with no tags, 2 * 0 - 1 would wrap to a huge unsigned
  // number and the reservation would fail.
  if (tags.empty()) return out;
  // Counts the separators: one after each key and one between values. For {a: 1, b: 2} that is 3,
  // plus 4 characters of text, giving the 7 of "a|b|1|2".
  std::size_t n = 2 * tags.size() - 1;
  for (const auto& [k, v] : tags) n += k.size() + v.size();
  out.reserve(n);
  for (const auto& [k, v] : tags) {
    out += k;
    out += '|';
  }
  bool first = true;
  for (const auto& [k, v] : tags) {
    if (!first) out += '|';
    first = false;
    out += v;
  }
  return out;
}

}  // namespace kestrodb::tsdb
