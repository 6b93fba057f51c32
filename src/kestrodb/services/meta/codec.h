// Conversions between the meta data records and their protobuf messages
// ("meta.Data" and the messages below it).
//
// Marshal builds a record's message, writing every required field. Unmarshal
// copies a message into an existing record: scalars are overwritten; a
// repeated field with elements replaces the record's list, and one without
// elements leaves the list as it was (Data's database and user lists and a
// user's privilege table are always replaced). Times travel as Unix
// nanoseconds with 0 for unset.
//
// The byte-level entry points are the MarshalBinary/UnmarshalBinary members
// declared in "data.h"; ParseMessage is the shared decoding step.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <string_view>

#include <google/protobuf/message_lite.h>

#include "base/error.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/internal/meta.pb.h"

namespace kestrodb::services::meta {

void Marshal(const Data& in, ::meta::Data* out);
void Marshal(const NodeInfo& in, ::meta::NodeInfo* out);
void Marshal(const DatabaseInfo& in, ::meta::DatabaseInfo* out);
void Marshal(const RetentionPolicyInfo& in, ::meta::RetentionPolicyInfo* out);
void Marshal(const ShardGroupInfo& in, ::meta::ShardGroupInfo* out);
void Marshal(const ShardInfo& in, ::meta::ShardInfo* out);
void Marshal(const ShardOwner& in, ::meta::ShardOwner* out);
void Marshal(const SubscriptionInfo& in, ::meta::SubscriptionInfo* out);
void Marshal(const ContinuousQueryInfo& in, ::meta::ContinuousQueryInfo* out);
void Marshal(const UserInfo& in, ::meta::UserInfo* out);

void Unmarshal(const ::meta::Data& in, Data* out);
void Unmarshal(const ::meta::NodeInfo& in, NodeInfo* out);
void Unmarshal(const ::meta::DatabaseInfo& in, DatabaseInfo* out);
void Unmarshal(const ::meta::RetentionPolicyInfo& in, RetentionPolicyInfo* out);
void Unmarshal(const ::meta::ShardGroupInfo& in, ShardGroupInfo* out);
void Unmarshal(const ::meta::ShardInfo& in, ShardInfo* out);
void Unmarshal(const ::meta::ShardOwner& in, ShardOwner* out);
void Unmarshal(const ::meta::SubscriptionInfo& in, SubscriptionInfo* out);
void Unmarshal(const ::meta::ContinuousQueryInfo& in, ContinuousQueryInfo* out);
void Unmarshal(const ::meta::UserInfo& in, UserInfo* out);

// Decodes `bytes` into `msg` (which is cleared first) without logging and
// without aborting: malformed input returns an error unwrapping to
// ErrMalformedMessage, a message lacking a required field one unwrapping to
// ErrMissingRequiredField (naming the fields). On error `msg` is left in an
// unspecified state; decode into a scratch message.
base::Error ParseMessage(std::string_view bytes, google::protobuf::MessageLite* msg);

// Encodes `msg`; a message lacking a required field is an error instead of
// an abort.
base::Result<std::string> SerializeMessage(const google::protobuf::MessageLite& msg);

}  // namespace kestrodb::services::meta
