// Rebalance planning on a large cluster: 100 data nodes and up to 200,000
// shards of replication factor 2 or 3, every tenth shard missing a copy, the
// copies piled on a quarter of the nodes. Reports time per plan and its peak
// heap, counted by the replacement operator new of common/heap_count.h: the
// interrogator's copy of the shard list and the jobs made are included, and
// BM_Floor measures that part, which no plan of this interface can avoid.
// The machine may be shared: pass --benchmark_min_time=2 or more, and read
// the figures as ratios to BM_Floor from the same run. On a virtual machine
// where page faults are dear, glibc giving freed memory back and faulting it
// in again can swamp both; to compare the work alone, run with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432:glibc.malloc.top_pad=67108864
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/heap_count.h"

#include "models/big_cluster_test_util.h"
#include "models/copy_shard_job.h"
#include "models/rebalance.h"
#include "models/rebalance_plan.h"
#include "models/replication_plan.h"

namespace {

using models::testing::BigCluster;

// The whole plan: read the placement, restore factors, deal, turn both
// differences into jobs.
void BM_PlanRebalance(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  std::size_t jobs = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = bench_heap::StartPeak();
    auto batches = models::PlanRebalance(cluster);
    if (!batches) state.SkipWithError(batches.error().Text().c_str());
    jobs = batches->Replication.size() + batches->Rebalance.size();
    peak = std::max(peak, bench_heap::PeakSince(base));
    benchmark::DoNotOptimize(batches);
  }
  state.counters["jobs"] = static_cast<double>(jobs);
  state.counters["peak_MiB"] = static_cast<double>(peak) / bench_heap::kMiB;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlanRebalance)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The floor any plan of this shape must pay: reading the cluster's shard list
// (the interrogator hands over a copy) and making the same number of jobs
// that the plan yields, naming the cluster's nodes in one shared table as a
// plan's jobs do. Peak heap is the larger of the two, since the list can go
// before the jobs are made.
void BM_Floor(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  std::size_t jobs = 0;
  {
    auto batches = models::PlanRebalance(cluster);
    jobs = batches->Replication.size() + batches->Rebalance.size();
  }
  const auto data_nodes = cluster->ShowCluster()->DataNodes;
  std::vector<std::string> addresses;
  for (const auto& n : data_nodes) addresses.push_back(n.TCPAddr);
  const auto nodes = static_cast<std::uint32_t>(addresses.size());
  auto common = std::make_shared<const models::CopyShardJob::Common>(std::move(addresses), cluster);
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = bench_heap::StartPeak();
    {
      auto shards = cluster->ShowShards();
      benchmark::DoNotOptimize(shards);
    }
    std::vector<std::shared_ptr<jobs::Job>> made;
    made.reserve(jobs);
    for (std::size_t i = 0; i < jobs; ++i) {
      const auto n = static_cast<std::uint32_t>(i % nodes);
      made.push_back(std::make_shared<models::CopyShardJob>(common, n, (n + 1) % nodes, i, i % 2 == 0));
    }
    benchmark::DoNotOptimize(made);
    peak = std::max(peak, bench_heap::PeakSince(base));
  }
  state.counters["jobs"] = static_cast<double>(jobs);
  state.counters["peak_MiB"] = static_cast<double>(peak) / bench_heap::kMiB;
}
BENCHMARK(BM_Floor)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Reading the placement from the cluster's lists.
void BM_ReadPlacement(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto plan = models::NewRebalancePlanFromCluster(cluster);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ReadPlacement)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Restoring replication factors on the read placement.
void BM_RestoreRFs(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  models::ReplicationPlan r;
  r.Before = models::NewRebalancePlanFromCluster(cluster)->Before;
  for (auto _ : state) {
    r.RestoreRFs();
    benchmark::DoNotOptimize(r.After);
  }
}
BENCHMARK(BM_RestoreRFs)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Turning the moves into jobs.
void BM_SubJobs(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  auto plan = models::NewRebalancePlanFromCluster(cluster);
  plan->Rebalance();
  for (auto _ : state) {
    auto jobs = plan->SubJobs();
    benchmark::DoNotOptimize(jobs);
  }
}
BENCHMARK(BM_SubJobs)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Dealing alone (sort and round robin) on the read placement.
void BM_Deal(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  auto plan = models::NewRebalancePlanFromCluster(cluster);
  for (auto _ : state) {
    plan->Rebalance();
    benchmark::DoNotOptimize(plan->After);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Deal)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The difference between the read placement and the dealt one.
void BM_Diff(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  auto plan = models::NewRebalancePlanFromCluster(cluster);
  plan->Rebalance();
  std::size_t tasks = 0;
  for (auto _ : state) {
    auto diff = plan->Before.Diff(plan->After);
    tasks = diff.size();
    benchmark::DoNotOptimize(diff);
  }
  state.counters["tasks"] = static_cast<double>(tasks);
}
BENCHMARK(BM_Diff)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
