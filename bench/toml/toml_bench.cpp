// Decoding a large configuration file (thousands of [[meta]] tables) into the
// configuration record, against the reference TOML library decoding the same
// text into an equivalent plain record.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "config/configuration.h"
#include "reference_side.h"

namespace {

// Builds a configuration with a fixed head and one [[meta]] table per cluster, each with three
// URLs. With clusters = 1000 that gives 1,000 tables and 3,000 URLs; cluster 0 gets use-tls =
// true, cluster 1 false, and so on alternately.
std::string GeneratedConfig(int clusters) {
  std::string text = R"(# The public address of the console.
url = "http://127.0.0.1:3000" # ENV: URL
hostname = "localhost" # ENV: HOSTNAME
port = "3000" # ENV: PORT

[kestrodb]
  shared-secret = "brisk otter hums beside calm marsh ruins" # ENV: SHARED_SECRET

[smtp]
  host = "localhost" # ENV: SMTP_HOST
  port = "25" # ENV: SMTP_PORT
  username = "" # ENV: SMTP_USERNAME
  password = "" # ENV: SMTP_PASSWORD
  from_email = "quillomere@localhost" # ENV: SMTP_FROM_EMAIL

[database]
  url = "sqlite3:///var/lib/kestro-quillomere/quillomere.db"
)";
  for (int i = 0; i < clusters; ++i) {
    text += fmt::format(
        "\n# cluster {0}\n[[meta]]\n  urls = [\"http://meta-{0}-a.example.com:8091\", "
        "\"http://meta-{0}-b.example.com:8091\", \"http://meta-{0}-c.example.com:8091\"]\n  use-tls = {1}\n",
        i, i % 2 == 0 ? "true" : "false");
  }
  return text;
}

void BM_DecodeConfiguration(benchmark::State& state) {
  // The text is generated before the loop, so only decoding is timed.
  const std::string text = GeneratedConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto c = config::DecodeConfiguration(text);
    // Comparing the table count keeps a decode that drops entries from being reported as a fast
    // one.
    if (!c || c->MetaConfig.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(c);
  }
  // Total bytes over all iterations, from which the library reports throughput; this makes the
  // 1000 and 5000 table runs comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ReferenceLibrary(benchmark::State& state) {
  const std::string text = GeneratedConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new record each time is required because ReferenceDecode appends to meta: with a reused
    // one the second pass at 1000 would hold 2000 tables and fail the check.
    bench_toml::PlainConfig c;
    if (!bench_toml::ReferenceDecode(text, &c) || c.meta.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("reference decode failed");
      break;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_DecodeConfiguration)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLibrary)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
