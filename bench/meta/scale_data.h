// The meta data of a large cluster, shared by the meta benchmarks: 1,000
// databases with 100,000 shards in all (100 one-shard groups per database,
// two owners per shard) and 100 users.
#pragma once

#include <string>

#include "kestrodb/services/meta/data.h"

namespace bench_meta {

namespace km = kestrodb::services::meta;

inline constexpr int kDatabases = 1000;
inline constexpr int kGroupsPerDatabase = 100;

// Fills `d` with the large cluster described above.
inline void FillScaleData(km::Data& d) {
  d.Term = 3;
  d.Index = 123456;
  d.ClusterID = 42;
  const km::Time start = km::Time::Date(2016, 1, 4);
  for (int i = 0; i < kDatabases; ++i) {
    km::DatabaseInfo db;
    db.Name = "database_" + std::to_string(i);
    db.DefaultRetentionPolicy = "autogen";
    km::RetentionPolicyInfo rp;
    rp.Name = "autogen";
    rp.ReplicaN = 2;
    rp.Duration = 0;
    rp.ShardGroupDuration = 7 * 24 * base::kHour;
    rp.ShardGroups.reserve(kGroupsPerDatabase);
    for (int g = 0; g < kGroupsPerDatabase; ++g) {
      km::ShardGroupInfo group;
      group.ID = ++d.MaxShardGroupID;
      group.StartTime = start.Add(g * rp.ShardGroupDuration);
      group.EndTime = group.StartTime.Add(rp.ShardGroupDuration);
      km::ShardInfo shard;
      shard.ID = ++d.MaxShardID;
      shard.Owners = {{static_cast<std::uint64_t>(1 + g % 4)},
                      {static_cast<std::uint64_t>(1 + (g + 1) % 4)}};
      group.Shards = {shard};
      rp.ShardGroups.push_back(std::move(group));
    }
    db.RetentionPolicies = {std::move(rp)};
    d.Databases.push_back(std::move(db));
  }
  for (int u = 0; u < 100; ++u) {
    km::UserInfo user;
    user.Name = "user_" + std::to_string(u);
    user.Hash = "$2a$10$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ012";
    user.Privileges = km::PrivilegeTable{{"database_" + std::to_string(u),
                                            kestrodb::kestroql::PrivilegeAll}};
    d.Users.push_back(std::move(user));
  }
}


}  // namespace bench_meta
