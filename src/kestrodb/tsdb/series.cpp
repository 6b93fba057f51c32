/*
 * Keeps a series' shard set under a reader-writer lock and converts the series to and from its
 * protobuf message. Queries and encoding share the lock, while changes to the set and the final
 * step of decoding take it exclusively. Decoding works on local values first, so a failed parse
 * returns before any member is touched.
 */
#include "kestrodb/tsdb/series.h"

#include <mutex>

#include "kestrodb/services/meta/codec.h"
#include "kestrodb/tsdb/internal/meta.pb.h"

namespace kestrodb::tsdb {

void Series::AssignShard(std::uint64_t shardID) {
  std::unique_lock lock(mu_);
  shardIDs_.insert(shardID);
}

void Series::UnassignShard(std::uint64_t shardID) {
  std::unique_lock lock(mu_);
  shardIDs_.erase(shardID);
}

bool Series::Assigned(std::uint64_t shardID) const {
  std::shared_lock lock(mu_);
  return shardIDs_.contains(shardID);
}

std::size_t Series::ShardN() const {
  std::shared_lock lock(mu_);
  return shardIDs_.size();
}

base::Result<std::string> Series::MarshalBinary() const {
  // Pairs with the exclusive lock in UnmarshalBinary, so an encoding never mixes an old Key with
  // new Tags.
  std::shared_lock lock(mu_);
  ::meta::Series pb;
  pb.set_key(Key);
  for (const auto& [k, v] : Tags) {
    ::meta::Tag* t = pb.add_tags();
    t->set_key(k);
    t->set_value(v);
  }
  return services::meta::SerializeMessage(pb);
}

base::Error Series::UnmarshalBinary(std::string_view data) {
  ::meta::Series pb;
  if (base::Error err = services::meta::ParseMessage(data, &pb)) return err;
  models::Tags tags;
  for (const ::meta::Tag& t : pb.tags()) tags.insert_or_assign(t.key(), t.value());
  // Taken only after parsing, so other threads wait just for the two assignments.
  std::unique_lock lock(mu_);
  Key = pb.key();
  Tags = std::move(tags);
  return {};
}

}  // namespace kestrodb::tsdb
