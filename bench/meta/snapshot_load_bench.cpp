// Loading the snapshot of a large cluster (meta/scale_data.h: 100,000
// shards) over HTTP from a meta node of our own on loopback: one iteration
// opens a cluster meta client, which reads and decodes the first snapshot,
// and closes it again. The console's default bounds on replies apply; the
// variants read with the bounds lifted (the reply budget as large as it
// goes) and as a registration does (inside an UnregisteredScope, drawing on
// the share of the budget for clusters not registered yet, at its default
// of 64 MiB, which holds the decoding of this snapshot, charged some 11
// times its 4 MiB),
// so the three times show what the bounds cost. Large blocks go back to the system when
// freed, as in the console (base::MapLargeAllocations).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/large_allocations.h"
#include "dravenite/meta/client.h"
#include "dravenite/meta/data.h"
#include "http/client/reply_budget.h"
#include "meta/scale_data.h"
#include "metamaster/limits.h"
#include "web/server.h"

namespace {

const std::string& Encoded() {
  static const std::string bytes = [] {
    dravenite::meta::Data d;
    bench_meta::FillScaleData(d);
    auto b = d.MarshalBinary();
    if (!b) std::abort();
    return *b;
  }();
  return bytes;
}

// Answers the first snapshot request with the large snapshot and every long
// poll after it with 503, which the client takes calmly (it pauses).
class SnapshotNode {
 public:
  SnapshotNode()
      : server_([](web::Request& r, web::ResponseWriter& w) {
          if (r.raw_query != "index=0") {
            w.WriteHeader(503);
            return;
          }
          w.Header().Set("Content-Type", "application/octet-stream");
          w.WriteHeader(200);
          w.Write(Encoded());
        }) {
    if (server_.Listen("127.0.0.1:0")) std::abort();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~SnapshotNode() {
    server_.Shutdown();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }

 private:
  web::Server server_;
  std::thread thread_;
};

void BM_LoadSnapshot(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));  // 0 default, 1 lifted, 2 as a registration
  const metamaster::Limits defaults;
  if (mode == 1) {
    http::client::SetReplyBudget(std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max());
  } else {
    http::client::SetReplyBudget(defaults.max_buffered_reply_bytes, defaults.max_unregistered_reply_bytes);
  }
  static const bool mapped = base::MapLargeAllocations(std::size_t{1} << 20);
  benchmark::DoNotOptimize(mapped);
  static SnapshotNode node;
  std::optional<http::client::UnregisteredScope> registering;
  if (mode == 2) registering.emplace();
  auto quiet = std::make_shared<base::Logger>([](std::string_view) {}, "");
  for (auto _ : state) {
    dravenite::meta::ClientOptions options;
    options.max_snapshot_bytes = mode == 1 ? std::size_t{512} << 20 : defaults.max_snapshot_bytes;
    auto client = dravenite::meta::NewClient(options);
    client->SetLogger(quiet);
    (void)client->SetMetaServers({node.addr()});
    if (base::Error err = client->OpenWithin(60 * base::kSecond)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(client->ClusterID());
    (void)client->Close();
  }
  state.counters["snapshot_MiB"] = static_cast<double>(Encoded().size()) / (1 << 20);
  state.SetLabel(mode == 0 ? "default bounds" : mode == 1 ? "bounds lifted" : "registering, default share");
}
BENCHMARK(BM_LoadSnapshot)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the decoded snapshot keeps in the C library's heaps, per byte of the
// snapshot: the figure behind what the reply budget charges a cached
// snapshot (dravenite::meta::SnapshotKeptBytes).
void BM_DecodedSize(benchmark::State& state) {
  double kept = 0;
  for (auto _ : state) {
    const auto before = mallinfo2();
    auto d = std::make_unique<dravenite::meta::Data>();
    if (d->UnmarshalBinary(Encoded())) std::abort();
    const auto after = mallinfo2();
    kept = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
    benchmark::DoNotOptimize(d);
  }
  state.counters["snapshot_MiB"] = static_cast<double>(Encoded().size()) / (1 << 20);
  state.counters["decoded_MiB"] = kept / (1 << 20);
  state.counters["charged_MiB"] =
      static_cast<double>(dravenite::meta::SnapshotKeptBytes(Encoded())) / (1 << 20);
}
BENCHMARK(BM_DecodedSize)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
