// Edge coverage for libFuzzer from code compiled by g++.
//
// g++ instruments with -fsanitize-coverage=trace-pc (one call per basic
// block) and trace-cmp (comparison operands); libFuzzer reads the latter
// itself but no longer takes trace-pc calls. This file takes them instead
// and counts each calling site in libFuzzer's extra-counters section, which
// libFuzzer scans after every run. scripts/fuzz.sh links it with a copy of
// libFuzzer whose own trace-pc entry is renamed out of the way.
//
// Thread safety: the counters are bumped without synchronisation, as
// libFuzzer's own are; the fuzz targets run on one thread.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;

}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t kq_fuzz_counters[kCounters];

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = kq_fuzz_counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
  if (counter != 0xff) ++counter;
}

// g++ also reports floating-point comparisons, which libFuzzer has no use
// for.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
