// Series: one series of a database, a measurement plus one set of tag
// key/value pairs, identified in the index by its key.
//
// The caller builds a Series with `Key` and `Tags` and hands it to
// DatabaseIndex::CreateSeriesIndexIfNotExists, which sets its ID and owning
// measurement. From then on `Key` and `Tags` are read-only and may be read
// from any thread without a lock; the ID and measurement never change again.
// The shard set is guarded by the series' own lock, the last lock taken in
// the index's lock order (index, then measurement, then series): no other
// lock is taken while it is held.
//
// The encoded form is the "meta.Series" message: the key and one Tag per
// pair; ID, measurement and shards are not encoded. UnmarshalBinary is for
// series that are not yet in an index.
//
// Thread safety: as above; every member function may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "kestrodb/models/tags.h"

namespace kestrodb::tsdb {

class Measurement;
class DatabaseIndex;

class Series {
 public:
  Series() = default;
  Series(std::string key, models::Tags tags) : Key(std::move(key)), Tags(std::move(tags)) {}
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  std::string Key;    // unique within the database
  models::Tags Tags;  // tag key -> tag value

  // The ID the index gave the series; 0 before it entered an index.
  std::uint64_t id() const { return id_; }
  // The owning measurement; null before the series entered an index or once
  // that measurement is gone.
  std::shared_ptr<tsdb::Measurement> measurement() const { return measurement_.lock(); }

  // Adds a shard to the series' shard set.
  void AssignShard(std::uint64_t shardID);
  // Removes a shard from the set; nothing when absent.
  void UnassignShard(std::uint64_t shardID);
  // Whether the set holds the shard.
  bool Assigned(std::uint64_t shardID) const;
  // Number of shards in the set.
  std::size_t ShardN() const;

  // The encoded "meta.Series" message; tags in no defined order.
  base::Result<std::string> MarshalBinary() const;
  // Decodes a "meta.Series" message: sets Key and replaces Tags (a repeated
  // tag key keeps its later value). On a decoding error (a missing key, tag
  // key or tag value included) the series is unchanged.
  base::Error UnmarshalBinary(std::string_view data);

 private:
  friend class DatabaseIndex;

  mutable std::shared_mutex mu_;  // guards shardIDs_
  std::unordered_set<std::uint64_t> shardIDs_;
  std::uint64_t id_ = 0;                        // written once by the index, before publication
  std::weak_ptr<tsdb::Measurement> measurement_;  // written once by the index, before publication
};

}  // namespace kestrodb::tsdb
