// Decoding and re-encoding the database meta data of a large cluster: 1,000
// databases with 100,000 shards in all (100 one-shard groups per database,
// two owners per shard) and 100 users.
//
// Heap figures come from the replacement operator new of common/heap_count.h
// (exact bytes requested): "records_MiB" is what the decoded Data holds,
// "peak_MiB" the most the decoding held at once above what was live before
// it (the encoded bytes are live before it and not counted), "bytes_MiB" the
// encoded size. The goal reads: peak <= 2 x bytes + records. The machine may
// be shared: pass --benchmark_min_time=2 or more and compare BM_Decode with
// BM_ParseMessagesOnly (protobuf's own parse of the same bytes, the floor)
// from the same run, with the GLIBC_TUNABLES setting that bench/plans
// describes when page faults make the figures jump.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/heap_count.h"
#include "meta/scale_data.h"

#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/data.h"

namespace km = kestrodb::services::meta;

namespace {

const std::string& Encoded() {
  static const std::string bytes = [] {
    km::Data d;
    bench_meta::FillScaleData(d);
    auto b = d.MarshalBinary();
    if (!b) std::abort();
    return *b;
  }();
  return bytes;
}

void ReportHeap(benchmark::State& state, std::int64_t peak, std::int64_t records) {
  state.counters["bytes_MiB"] = static_cast<double>(Encoded().size()) / bench_heap::kMiB;
  state.counters["peak_MiB"] = static_cast<double>(peak) / bench_heap::kMiB;
  if (records >= 0) state.counters["records_MiB"] = static_cast<double>(records) / bench_heap::kMiB;
}

void BM_Decode(benchmark::State& state) {
  const std::string& bytes = Encoded();
  std::int64_t peak = 0, records = 0;
  for (auto _ : state) {
    const std::int64_t base = bench_heap::StartPeak();
    {
      km::Data d;
      if (d.UnmarshalBinary(bytes)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(d);
      records = bench_heap::Live() - base;
    }
    peak = std::max(peak, bench_heap::PeakSince(base));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  ReportHeap(state, peak, records);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The protobuf library's own parse of the same bytes into its messages (on
// an arena): the floor the decoding is measured against.
void BM_ParseMessagesOnly(benchmark::State& state) {
  const std::string& bytes = Encoded();
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = bench_heap::StartPeak();
    {
      google::protobuf::Arena arena;
      auto* pb = google::protobuf::Arena::CreateMessage<::meta::Data>(&arena);
      if (km::ParseMessage(bytes, pb)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(pb);
    }
    peak = std::max(peak, bench_heap::PeakSince(base));
  }
  ReportHeap(state, peak, -1);
}
BENCHMARK(BM_ParseMessagesOnly)->Unit(benchmark::kMillisecond);

// Decoding through the library's messages and the record conversions: the
// path the codec takes for messages the direct decoder leaves to it.
void BM_DecodeViaMessages(benchmark::State& state) {
  const std::string& bytes = Encoded();
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = bench_heap::StartPeak();
    {
      google::protobuf::ArenaOptions options;  // as the codec sets them
      options.start_block_size = 64 * 1024;
      options.max_block_size = 4 * 1024 * 1024;
      google::protobuf::Arena arena(options);
      auto* pb = google::protobuf::Arena::CreateMessage<::meta::Data>(&arena);
      if (km::ParseMessage(bytes, pb)) state.SkipWithError("parse failed");
      km::Data d;
      km::Unmarshal(*pb, &d);
      benchmark::DoNotOptimize(d);
    }
    peak = std::max(peak, bench_heap::PeakSince(base));
  }
  ReportHeap(state, peak, -1);
}
BENCHMARK(BM_DecodeViaMessages)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  km::Data d;
  if (d.UnmarshalBinary(Encoded())) std::abort();
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = bench_heap::StartPeak();
    {
      auto bytes = d.MarshalBinary();
      benchmark::DoNotOptimize(bytes);
    }
    peak = std::max(peak, bench_heap::PeakSince(base));
  }
  ReportHeap(state, peak, -1);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_DecodeAndReencode(benchmark::State& state) {
  const std::string& bytes = Encoded();
  for (auto _ : state) {
    km::Data d;
    if (d.UnmarshalBinary(bytes)) state.SkipWithError("decode failed");
    auto again = d.MarshalBinary();
    if (!again || *again != bytes) state.SkipWithError("re-encode differs");
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_DecodeAndReencode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
