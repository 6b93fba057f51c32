/*
 * Indexes the series of one measurement in memory and answers lookups from that index. AddSeries
 * and DropSeries change three structures together under the write lock: the map from ID to series,
 * the ascending list of all IDs, and the ID lists per tag key and value. The lookups take the read
 * lock and return their own containers, so a result can be used after the lock is gone, though the
 * Series objects in it are shared.
 */
#include "kestrodb/tsdb/measurement.h"

#include <algorithm>
#include <mutex>

#include "kestrodb/models/json.h"

namespace kestrodb::tsdb {
namespace {

// Appends `id` to an ascending list, sorting only when it arrives out of
// order.
void appendSorted(SeriesIDs& ids, std::uint64_t id) {
  ids.push_back(id);
  const std::size_t n = ids.size();
  // Adding 5 to {3, 7} gives {3, 7, 5}; 5 < 7, so the list is sorted to {3, 5, 7}. An equal
  // neighbour is kept, so callers must make sure that the ID is new.
  if (n > 1 && ids[n - 1] < ids[n - 2]) std::sort(ids.begin(), ids.end());
}

}  // namespace

std::string Measurement::MarshalJSON() const {
  if (Name.empty()) return "{}";
  return "{\"name\":" + models::QuoteJSON(Name) + "}";
}

bool Measurement::hasField(std::string_view name) const { return fieldNames_.contains(name); }

bool Measurement::HasField(std::string_view name) const {
  std::shared_lock lock(mu_);
  return hasField(name);
}

void Measurement::SetFieldName(std::string_view name) {
  {
    // A known name needs only the shared lock. std::shared_mutex cannot be upgraded, so this lock
    // must end before the exclusive one is requested.
    std::shared_lock lock(mu_);
    if (hasField(name)) return;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the name between the two locks; emplace then changes nothing, so
  // no second lookup is needed.
  fieldNames_.emplace(name);
}

std::vector<std::string> Measurement::FieldNames() const {
  std::shared_lock lock(mu_);
  return {fieldNames_.begin(), fieldNames_.end()};
}

std::shared_ptr<Series> Measurement::SeriesByID(std::uint64_t id) const {
  std::shared_lock lock(mu_);
  auto it = seriesByID_.find(id);
  return it == seriesByID_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Series>> Measurement::SeriesByIDSlice(const SeriesIDs& ids) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Series>> out;
  out.reserve(ids.size());
  for (std::uint64_t id : ids) {
    auto it = seriesByID_.find(id);
    out.push_back(it == seriesByID_.end() ? nullptr : it->second);
  }
  return out;
}

std::vector<std::string> Measurement::AppendSeriesKeysByID(std::vector<std::string> keys,
                                                           const SeriesIDs& ids) const {
  std::shared_lock lock(mu_);
  keys.reserve(keys.size() + ids.size());
  for (std::uint64_t id : ids) {
    auto it = seriesByID_.find(id);
    if (it != seriesByID_.end()) keys.push_back(it->second->Key);
  }
  return keys;
}

std::vector<std::string> Measurement::SeriesKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(seriesByID_.size());
  for (const auto& [id, s] : seriesByID_) out.push_back(s->Key);
  return out;
}

SeriesIDs Measurement::SeriesIDsAll() const {
  std::shared_lock lock(mu_);
  return seriesIDs_;
}

bool Measurement::HasTagKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  return seriesByTagKeyValue_.find(key) != seriesByTagKeyValue_.end();
}

bool Measurement::HasSeries() const {
  std::shared_lock lock(mu_);
  return !seriesByID_.empty();
}

std::vector<std::string> Measurement::TagKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(seriesByTagKeyValue_.size());
  for (const auto& [k, values] : seriesByTagKeyValue_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Measurement::TagValues(std::string_view key) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  auto it = seriesByTagKeyValue_.find(key);
  if (it == seriesByTagKeyValue_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [v, ids] : it->second) out.push_back(v);
  return out;
}

bool Measurement::AddSeries(const std::shared_ptr<Series>& s) {
  const std::uint64_t id = s->id();
  {
    std::shared_lock lock(mu_);
    if (seriesByID_.contains(id)) return false;
  }
  std::unique_lock lock(mu_);
  // Repeated because another thread may have added the ID between the two locks. Without it the
  // emplace would do nothing, but the ID would be appended to the lists a second time.
  if (seriesByID_.contains(id)) return false;
  seriesByID_.emplace(id, s);
  appendSorted(seriesIDs_, id);
  // A series with host=a and region=east enters its ID in two lists, host/a and region/east.
  // Tables and lists created on the way receive the ID before the lock is released, so readers
  // never see them empty.
  for (const auto& [k, v] : s->Tags) {
    auto kit = seriesByTagKeyValue_.find(k);
    if (kit == seriesByTagKeyValue_.end()) kit = seriesByTagKeyValue_.emplace(k, StringMap<SeriesIDs>{}).first;
    auto vit = kit->second.find(v);
    if (vit == kit->second.end()) vit = kit->second.emplace(v, SeriesIDs{}).first;
    appendSorted(vit->second, id);
  }
  return true;
}

void Measurement::DropSeries(const std::shared_ptr<Series>& s) {
  const std::uint64_t id = s->id();
  std::unique_lock lock(mu_);
  if (seriesByID_.erase(id) == 0) return;
  filter(seriesIDs_, id);
  // The pairs come from the series passed in, not from the stored one, so its tags must be those
  // it was added with.
  for (const auto& [k, v] : s->Tags) {
    auto kit = seriesByTagKeyValue_.find(k);
    if (kit == seriesByTagKeyValue_.end()) continue;
    auto vit = kit->second.find(v);
    if (vit != kit->second.end()) {
      filter(vit->second, id);
      if (vit->second.empty()) kit->second.erase(vit);
    }
    // Checked after the value step, which may have removed the key's last value. Dropping the only
    // series with host=b thus removes b from TagValues, and also host from TagKeys if no other
    // value is left.
    if (kit->second.empty()) seriesByTagKeyValue_.erase(kit);
  }
}

}  // namespace kestrodb::tsdb
