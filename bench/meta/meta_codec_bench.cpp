// Decoding and re-encoding the database meta data of a large cluster: 1,000
// databases with 100,000 shards in all (100 one-shard groups per database,
// two owners per shard) and 100 users.
//
// Run one benchmark per process to read its peak memory from the
// "peak_rss_MiB" counter, e.g. --benchmark_filter=BM_Decode.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/data.h"

namespace km = kestrodb::services::meta;

namespace {

constexpr int kDatabases = 1000;
constexpr int kGroupsPerDatabase = 100;

km::Data BuildData() {
  km::Data d;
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
  return d;
}

const std::string& Encoded() {
  static const std::string bytes = [] {
    auto b = BuildData().MarshalBinary();
    if (!b) std::abort();
    return *b;
  }();
  return bytes;
}

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_Decode(benchmark::State& state) {
  const std::string& bytes = Encoded();
  for (auto _ : state) {
    km::Data d;
    if (d.UnmarshalBinary(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The protobuf library's share of decoding: bytes to messages only.
void BM_ParseMessagesOnly(benchmark::State& state) {
  const std::string& bytes = Encoded();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* pb = google::protobuf::Arena::CreateMessage<::meta::Data>(&arena);
    if (km::ParseMessage(bytes, pb)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(pb);
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_ParseMessagesOnly)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  km::Data d;
  if (d.UnmarshalBinary(Encoded())) std::abort();
  for (auto _ : state) {
    auto bytes = d.MarshalBinary();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_DecodeAndReencode(benchmark::State& state) {
  const std::string& bytes = Encoded();
  for (auto _ : state) {
    km::Data d;
    if (d.UnmarshalBinary(bytes)) state.SkipWithError("decode failed");
    auto again = d.MarshalBinary();
    if (!again || again->size() != bytes.size()) state.SkipWithError("re-encode differs");
    benchmark::DoNotOptimize(again);
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_DecodeAndReencode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
