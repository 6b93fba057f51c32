// JSON forms of the cluster control records.
//
// Reading follows the meta node's replies: a body holds one JSON value; keys
// match fields regardless of letter case; unknown keys are ignored; an absent
// key or a null leaves the field empty or zero; a value of the wrong JSON type
// fails the whole decoding. IDs marked as decimal strings (Shard.ID,
// Shard.ShardGroupID, ShardOwner.ID) must arrive as JSON strings of decimal
// digits; the other numbers as plain JSON integers within their range. Times
// are RFC 3339 texts.
//
// Writing uses the same keys in the same order, the decimal-string IDs as
// JSON strings (so values of 2^53 and above survive a browser), times as RFC
// 3339 texts in UTC with up to nine fractional digits (trailing zeros
// dropped), and leaves out DataNode's "status" when it is empty.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "dravenite/meta/control/cluster.h"
#include "dravenite/meta/control/copy_shard_status.h"
#include "dravenite/meta/control/shard.h"

namespace dravenite::meta::control {

base::Result<Cluster> DecodeCluster(std::string_view json);
base::Result<DataNode> DecodeDataNode(std::string_view json);
base::Result<Node> DecodeNode(std::string_view json);
base::Result<std::vector<Shard>> DecodeShards(std::string_view json);
base::Result<std::vector<CopyShardStatus>> DecodeCopyShardStatuses(std::string_view json);

std::string EncodeCluster(const Cluster& c);
std::string EncodeShards(const std::vector<Shard>& shards);
std::string EncodeCopyShardStatuses(const std::vector<CopyShardStatus>& copies);

// For embedding the records in larger documents.
void to_json(nlohmann::ordered_json& j, const DataNode& n);
void to_json(nlohmann::ordered_json& j, const Node& n);
void to_json(nlohmann::ordered_json& j, const Cluster& c);
void to_json(nlohmann::ordered_json& j, const ShardOwner& o);
void to_json(nlohmann::ordered_json& j, const Shard& s);
void to_json(nlohmann::ordered_json& j, const CopyShardStatus& s);

}  // namespace dravenite::meta::control
