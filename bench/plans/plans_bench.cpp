// Rebalance planning on a large cluster: 100 data nodes and up to 200,000
// shards of replication factor 2 or 3, every tenth shard missing a copy, the
// copies piled on a quarter of the nodes. Reports time per plan and the peak
// heap the planning takes on top of the cluster's own shard list.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/big_cluster_test_util.h"
#include "models/rebalance.h"
#include "models/rebalance_plan.h"
#include "models/replication_plan.h"
#include "models/shard_interrogator.h"
#include "models/shard_manager.h"

// Heap accounting for the peak-memory counter.
namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* Allocate(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void Release(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
}  // namespace

#ifndef KQ_NO_HEAP_COUNT
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
#endif

namespace {

using models::testing::BigCluster;

// The whole plan: read the placement, restore factors, deal, turn both
// differences into jobs.
void BM_PlanRebalance(benchmark::State& state) {
  auto cluster = std::make_shared<BigCluster>(100, static_cast<int>(state.range(0)));
  std::size_t jobs = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    auto batches = models::PlanRebalance(cluster);
    if (!batches) state.SkipWithError(batches.error().Text().c_str());
    jobs = batches->Replication.size() + batches->Rebalance.size();
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(batches);
  }
  state.counters["jobs"] = static_cast<double>(jobs);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlanRebalance)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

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
