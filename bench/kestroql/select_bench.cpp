// SELECT parse and render speed. The typical statement is the one of the
// scanner benchmark; the sized ones repeat its fields and conditions
// `n` times, to show that the cost grows linearly with the text. Reports
// statements per second and bytes per second. BM_ParseSelect parses the
// same text again and again, so its patterns come from the parser's store
// of recently compiled ones; BM_ParseSelectNewPatterns compiles every
// pattern; BM_ParseSelectNoRegex has none.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kestrodb/kestroql/parser.h"

namespace {

namespace kql = kestrodb::kestroql;

// `n` groups of fields and conditions; with `regex` the conditions hold a
// pattern, which the parser compiles (or finds among the patterns it
// compiled last). `suffix` is appended to each pattern.
std::string selectOf(int n, bool regex, std::string_view suffix = "") {
  std::string fields, where;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      fields += ", ";
      where += " AND ";
    }
    const std::string k = std::to_string(i);
    fields += "mean(\"usage_idle" + k + "\") AS idle" + k + ", max(usage_user" + k + ") * 2";
    where += "host" + k + " = 'server-0" + k + "'";
    if (regex) {
      where += " AND region" + k + " =~ /us-.*";
      // Patterns of different groups differ once a suffix is given.
      if (!suffix.empty()) where += k + "-" + std::string(suffix);
      where += "/";
    } else {
      where += " AND region" + k + " != 'eu'";
    }
  }
  return "SELECT " + fields + " FROM \"telegraf\".\"autogen\".cpu WHERE " + where +
         " AND time > now() - 1h GROUP BY time(10m), host fill(null) LIMIT 100";
}

void parse(benchmark::State& state, bool regex) {
  const std::string text = selectOf(static_cast<int>(state.range(0)), regex);
  for (auto _ : state) {
    auto q = kql::ParseStatement(text);
    if (!q) state.SkipWithError(q.error().Text().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ParseSelect(benchmark::State& state) { parse(state, true); }
BENCHMARK(BM_ParseSelect)->Arg(1)->Arg(4)->Arg(16);

// Every pattern new to the parser, as for text never parsed before: each
// is compiled. Each iteration writes a new number into the patterns.
void BM_ParseSelectNewPatterns(benchmark::State& state) {
  constexpr std::string_view kMark = "00000000";
  std::string text = selectOf(static_cast<int>(state.range(0)), true, kMark);
  std::vector<std::size_t> marks;
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + kMark.size())) {
    marks.push_back(at);
  }
  std::uint32_t serial = 0;
  for (auto _ : state) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08u", ++serial % 100000000u);
    for (std::size_t at : marks) text.replace(at, kMark.size(), digits, kMark.size());
    auto q = kql::ParseStatement(text);
    if (!q) state.SkipWithError(q.error().Text().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseSelectNewPatterns)->Arg(1)->Arg(4)->Arg(16);

// The same without patterns: the parser's own cost, without compiling
// regular expressions.
void BM_ParseSelectNoRegex(benchmark::State& state) { parse(state, false); }
BENCHMARK(BM_ParseSelectNoRegex)->Arg(1)->Arg(4)->Arg(16);

void BM_RenderSelect(benchmark::State& state) {
  const std::string text = selectOf(static_cast<int>(state.range(0)), true);
  auto stmt = kql::ParseStatement(text);
  if (!stmt) {
    state.SkipWithError(stmt.error().Text().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = (*stmt)->String();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RenderSelect)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
