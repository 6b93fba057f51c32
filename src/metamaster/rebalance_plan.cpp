/*
 * Builds a plan from a single query for shard sizes: a series in the reply stands for one shard on
 * one node, and its size is filed under that node's ID in `Before`, the only part filled in.
 * Errors reported by the query fail the call, while a series that cannot be read is skipped.
 */
#include <variant>

#include "kestrodb/client/v2/response.h"
#include "metamaster/client.h"
#include "models/rebalance_plan.h"

namespace metamaster {

namespace {

constexpr const char* kShardSizes =
    "select \"database\",retentionPolicy,diskBytes from \"shard\" where time < now() group by id,nodeID order by "
    "time desc limit 1;";

// The number a reply value holds; none for anything else.
std::optional<double> Number(const kestrodb::models::Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        // bool counts as arithmetic in C++, so without its own exclusion `true` would pass as a
        // size of 1.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      v.variant());
}

}  // namespace

base::Result<models::RebalancePlan> Client::NewRebalancePlan(const models::User& user, const std::string& node_url,
                                                             models::Tx* tx, const std::string& cluster_id) const {
  ProxyQuery q;
  q.Database = "_internal";
  q.Query = kShardSizes;
  q.User = user;
  q.TX = tx;
  q.ClusterID = cluster_id;
  q.NodeURL = node_url;
  auto reply = Query(q);
  if (!reply) return base::Fail(reply.error());
  // A call that succeeded can still carry an error, for the whole reply here or for its one
  // statement below.
  if (!reply->Err.empty()) return base::Fail(base::Error::New(reply->Err));
  models::RebalancePlan plan;
  // No results is a success with an empty plan, not a failure.
  if (reply->Results.empty()) return plan;
  const auto& first = reply->Results.front();
  if (!first.Err.empty()) return base::Fail(base::Error::New(first.Err));
  for (const auto& row : first.Series) {
    // Column 0 is the time, so the three selected fields are 1 to 3 and diskBytes is index 3.
    if (row.Values.empty() || row.Values.front().size() < 4) continue;
    auto size = Number(row.Values.front()[3]);
    if (!size) continue;
    auto id = row.Tags.find("id");
    auto node = row.Tags.find("nodeID");
    if (id == row.Tags.end() || node == row.Tags.end()) continue;
    models::ShardInfo info;
    info.ID = id->second;
    info.Size = *size;
    plan.Before[node->second].push_back(std::move(info));
  }
  return plan;
}

}  // namespace metamaster
