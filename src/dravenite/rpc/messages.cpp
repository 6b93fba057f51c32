/*
 * Each record is copied member by member into the generated message and serialized by the shared
 * meta codec; decoding runs the same path backwards. Decoding parses into a local message and
 * assigns the members only after the parse has succeeded, so a failed parse cannot leave a
 * half-filled record. The records check nothing themselves: required fields are enforced by the
 * codec in both directions.
 */
#include "dravenite/rpc/messages.h"

#include "dravenite/rpc/internal/rpc.pb.h"
#include "kestrodb/services/meta/codec.h"

namespace dravenite::rpc {

using kestrodb::services::meta::ParseMessage;
using kestrodb::services::meta::SerializeMessage;

namespace {

// The flag decides, not the text: a present but empty text still gives an Error that tests true,
// while an absent field gives the default Error that tests false.
base::Error ErrFromMessage(bool present, const std::string& text) {
  return present ? base::Error::New(text) : base::Error();
}

}  // namespace

base::Result<std::string> CreateShardSnapshotRequest::MarshalBinary() const {
  ::rpc::CreateShardSnapshotRequest pb;
  pb.set_shardid(ShardID);
  return SerializeMessage(pb);
}

base::Error CreateShardSnapshotRequest::UnmarshalBinary(std::string_view bytes) {
  ::rpc::CreateShardSnapshotRequest pb;
  if (base::Error err = ParseMessage(bytes, &pb)) return err;
  ShardID = pb.shardid();
  return {};
}

base::Result<std::string> CreateShardSnapshotResponse::MarshalBinary() const {
  ::rpc::CreateShardSnapshotResponse pb;
  // Setting the field at all marks a failure for the reader, so a success must leave it untouched
  // rather than set it to an empty text.
  if (Err) pb.set_err(Err.Text());
  pb.set_path(Path);
  pb.set_size(Size);
  return SerializeMessage(pb);
}

base::Error CreateShardSnapshotResponse::UnmarshalBinary(std::string_view bytes) {
  ::rpc::CreateShardSnapshotResponse pb;
  if (base::Error err = ParseMessage(bytes, &pb)) return err;
  Err = ErrFromMessage(pb.has_err(), pb.err());
  Path = pb.path();
  Size = pb.size();
  return {};
}

base::Result<std::string> DownloadShardSnapshotRequest::MarshalBinary() const {
  ::rpc::DownloadShardSnapshotRequest pb;
  pb.set_shardid(ShardID);
  pb.set_path(Path);
  return SerializeMessage(pb);
}

base::Error DownloadShardSnapshotRequest::UnmarshalBinary(std::string_view bytes) {
  ::rpc::DownloadShardSnapshotRequest pb;
  if (base::Error err = ParseMessage(bytes, &pb)) return err;
  ShardID = pb.shardid();
  Path = pb.path();
  return {};
}

base::Result<std::string> RestoreShardRequest::MarshalBinary() const {
  ::rpc::RestoreShardRequest pb;
  // The schema requires all four fields, and a set field counts as present even when empty or 0,
  // so a Size of 0 still serializes.
  pb.set_database(Database);
  pb.set_policy(Policy);
  pb.set_shardid(ShardID);
  pb.set_size(Size);
  return SerializeMessage(pb);
}

base::Error RestoreShardRequest::UnmarshalBinary(std::string_view bytes) {
  ::rpc::RestoreShardRequest pb;
  if (base::Error err = ParseMessage(bytes, &pb)) return err;
  Database = pb.database();
  Policy = pb.policy();
  ShardID = pb.shardid();
  Size = pb.size();
  return {};
}

base::Result<std::string> RestoreShardResponse::MarshalBinary() const {
  ::rpc::RestoreShardResponse pb;
  if (Err) pb.set_err(Err.Text());
  // Required even beside an error, hence set without a condition.
  pb.set_shardid(ShardID);
  return SerializeMessage(pb);
}

base::Error RestoreShardResponse::UnmarshalBinary(std::string_view bytes) {
  ::rpc::RestoreShardResponse pb;
  if (base::Error err = ParseMessage(bytes, &pb)) return err;
  Err = ErrFromMessage(pb.has_err(), pb.err());
  ShardID = pb.shardid();
  return {};
}

}  // namespace dravenite::rpc
