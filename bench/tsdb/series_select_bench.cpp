// Selecting series by a two-tag condition from the index of one
// measurement with 1,000,000 series (host: 10,000 values x region: 100
// values).
//
// The index is built once per process (the first benchmark that needs it
// pays; BM_BuildIndex times the build on its own); the counters give the
// resident memory the index added ("index_MiB") and the peak resident size.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "kestrodb/kestroql/parser.h"
#include "kestrodb/tsdb/database_index.h"

namespace tsdb = kestrodb::tsdb;

namespace {

constexpr int kHosts = 10000;
constexpr int kRegions = 100;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::unique_ptr<tsdb::DatabaseIndex> build() {
  auto idx = std::make_unique<tsdb::DatabaseIndex>("db");
  for (int h = 0; h < kHosts; ++h) {
    const std::string host = "server" + std::to_string(h);
    for (int r = 0; r < kRegions; ++r) {
      const std::string region = "region" + std::to_string(r);
      idx->CreateSeriesIndexIfNotExists(
          "cpu", std::make_shared<tsdb::Series>("cpu,host=" + host + ",region=" + region,
                                                kestrodb::models::Tags{{"host", host}, {"region", region}}));
    }
  }
  return idx;
}

struct Shared {
  double before = 0;
  std::unique_ptr<tsdb::DatabaseIndex> index;
  double indexMiB = 0;
};

Shared& shared() {
  static Shared* s = [] {
    auto* s = new Shared;
    s->before = residentMiB();
    s->index = build();
    s->indexMiB = residentMiB() - s->before;
    return s;
  }();
  return *s;
}

void report(benchmark::State& state) {
  state.counters["index_MiB"] = shared().indexMiB;
  state.counters["peak_rss_MiB"] = peakMiB();
  state.counters["series"] = static_cast<double>(shared().index->SeriesN());
}

kestrodb::kestroql::ExprPtr parse(const char* text) {
  auto e = kestrodb::kestroql::ParseExpr(text);
  if (!e) {
    std::fprintf(stderr, "parse: %s\n", e.error().Text().c_str());
    std::abort();
  }
  return *e;
}

void BM_BuildIndex(benchmark::State& state) {
  for (auto _ : state) {
    const double before = residentMiB();
    auto idx = build();
    state.counters["index_MiB"] = residentMiB() - before;
    benchmark::DoNotOptimize(idx.get());
    state.PauseTiming();
    idx.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peakMiB();
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

// The IDs of the series a two-tag condition selects.
void BM_SeriesIDsTwoTag(benchmark::State& state, const char* condition) {
  auto cpu = shared().index->Measurement("cpu");
  auto cond = parse(condition);
  std::size_t n = 0;
  for (auto _ : state) {
    auto ids = cpu->SeriesIDsAllOrByExpr(cond);
    n = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["selected"] = static_cast<double>(n);
  report(state);
}
// One series.
BENCHMARK_CAPTURE(BM_SeriesIDsTwoTag, Equality, "host = 'server42' AND region = 'region7'")
    ->Unit(benchmark::kMicrosecond);
// 9,999 series, through a list of 999,900.
BENCHMARK_CAPTURE(BM_SeriesIDsTwoTag, Broad, "region = 'region7' AND host != 'server42'")
    ->Unit(benchmark::kMillisecond);
// No series: every one carries a host, so "host = ''" removes all 10,000
// host values' lists from the measurement's million IDs.
BENCHMARK_CAPTURE(BM_SeriesIDsTwoTag, UntaggedHost, "host = '' AND region = 'region7'")
    ->Unit(benchmark::kMillisecond);

// The same selection as tag sets grouped by host, with series keys and
// filters (what a GROUP BY query reads).
void BM_TagSetsTwoTagCondition(benchmark::State& state) {
  auto cpu = shared().index->Measurement("cpu");
  auto cond = parse("region = 'region7' AND host =~ /^server4/");
  std::size_t n = 0;
  for (auto _ : state) {
    auto sets = cpu->TagSets({"host"}, cond);
    n = sets->size();
    benchmark::DoNotOptimize(sets);
  }
  state.counters["tag_sets"] = static_cast<double>(n);
  report(state);
}
BENCHMARK(BM_TagSetsTwoTagCondition)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
