// Scanner and expression-parser speed over a typical 200-byte SELECT.
// Reports bytes/s and scans (whole statements) per second.
#include <benchmark/benchmark.h>

#include <string>

#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/scanner.h"

namespace {

namespace kql = kestrodb::kestroql;

// A typical statement of 200 bytes.
const std::string& statement() {
  // Built on the first call, which BM_Scan makes before its loop, so the construction is not
  // timed.
  static const std::string s = [] {
    std::string q =
        "SELECT mean(\"usage_idle\") AS idle, max(usage_user) FROM \"telegraf\".\"autogen\".cpu "
        "WHERE host = 'server-01' AND region =~ /us-.*/ AND time > now() - 1h "
        "GROUP BY time(10m), host fill(null) LIMIT 100";
    // The text is 195 characters, so this adds five trailing spaces. A statement longer than 200
    // would lose its end here.
    q.resize(200, ' ');
    return q;
  }();
  return s;
}

void BM_Scan(benchmark::State& state) {
  const std::string& text = statement();
  std::size_t tokens = 0;
  for (auto _ : state) {
    // A scanner moves forward through its text, so each pass starts with a new one.
    kql::Scanner s(text);
    for (;;) {
      kql::ScannedToken t = s.Scan();
      benchmark::DoNotOptimize(t.lit.data());
      // Counted before the end check, so tokens/scan includes the EOF_ token.
      ++tokens;
      if (t.tok == kql::EOF_) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["tokens/scan"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Scan);

// The WHERE condition of the statement through the expression parser.
void BM_ParseExpr(benchmark::State& state) {
  // Extends the statement's condition with an OR and a multiplication, so operators of several
  // precedence levels are parsed.
  const std::string text = "host = 'server-01' AND region =~ /us-.*/ AND time > now() - 1h OR value * 2 >= 10.5";
  for (auto _ : state) {
    auto e = kql::ParseExpr(text);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseExpr);

}  // namespace

BENCHMARK_MAIN();
