// Heap accounting for benchmarks: replaces the global operator new/delete of
// the benchmark binary that includes this header (include it from exactly one
// source file of that binary) and keeps the bytes live and their peak.
//
// Usage: StartPeak() before the measured work, PeakSince(base) after it. The
// figures are exact byte counts of requests, not of what malloc reserves
// around them; the Footprint figures count each request as the chunk the C
// library's allocator takes for it (its header and rounding, at least 32
// bytes on 64-bit glibc), which is what many small blocks really weigh. Counting costs a few nanoseconds per allocation, which weighs
// on allocation-heavy code: compare such code with floors measured in the
// same binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_heap {

inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};
inline std::atomic<std::int64_t> g_live_chunks{0};
inline std::atomic<std::int64_t> g_peak_chunks{0};

// The chunk glibc's malloc takes for a request of n bytes.
inline std::int64_t ChunkBytes(std::size_t n) {
  const std::size_t c = (n + 8 + 15) & ~std::size_t{15};
  return static_cast<std::int64_t>(c < 32 ? 32 : c);
}

// Every block starts with a header of Offset(align) bytes that keeps its
// size; `align` 0 is the default alignment malloc gives.
inline std::size_t Offset(std::size_t align) { return align < 16 ? 16 : align; }

inline void* TryAllocate(std::size_t n, std::size_t align) noexcept {
  const std::size_t off = Offset(align);
  if (n > SIZE_MAX - 2 * off) return nullptr;
  void* p = align <= 16 ? std::malloc(n + off) : std::aligned_alloc(align, (n + 2 * off - 1) / off * off);
  if (p == nullptr) return nullptr;
  *static_cast<std::size_t*>(p) = n;
  const auto size = static_cast<std::int64_t>(n);
  const std::int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  // Benchmarks allocate on one thread at a time; a lost race here would only
  // under-count a peak by one allocation.
  if (live > g_peak.load(std::memory_order_relaxed)) g_peak.store(live, std::memory_order_relaxed);
  const std::int64_t chunk = ChunkBytes(n);
  const std::int64_t chunks = g_live_chunks.fetch_add(chunk, std::memory_order_relaxed) + chunk;
  if (chunks > g_peak_chunks.load(std::memory_order_relaxed)) g_peak_chunks.store(chunks, std::memory_order_relaxed);
  return static_cast<char*>(p) + off;
}

inline void* Allocate(std::size_t n, std::size_t align) {
  void* p = TryAllocate(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void Release(void* p, std::size_t align) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - Offset(align);
  const std::size_t n = *reinterpret_cast<std::size_t*>(base);
  g_live.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  g_live_chunks.fetch_sub(ChunkBytes(n), std::memory_order_relaxed);
  std::free(base);
}

inline std::size_t Align(std::align_val_t a) { return static_cast<std::size_t>(a); }

// Bytes live now; resets the peak to it.
inline std::int64_t StartPeak() {
  const std::int64_t base = g_live.load();
  g_peak.store(base);
  return base;
}
// The peak since StartPeak, above `base`.
inline std::int64_t PeakSince(std::int64_t base) { return g_peak.load() - base; }
inline std::int64_t Live() { return g_live.load(); }

// The same three in chunk bytes.
inline std::int64_t StartFootprintPeak() {
  const std::int64_t base = g_live_chunks.load();
  g_peak_chunks.store(base);
  return base;
}
inline std::int64_t FootprintPeakSince(std::int64_t base) { return g_peak_chunks.load() - base; }
inline std::int64_t FootprintLive() { return g_live_chunks.load(); }

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace bench_heap

// Every replaceable form: a form left to the library (or to a sanitizer's
// runtime) would allocate without the header and be freed through ours.
void* operator new(std::size_t n) { return bench_heap::Allocate(n, 0); }
void* operator new[](std::size_t n) { return bench_heap::Allocate(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return bench_heap::TryAllocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return bench_heap::TryAllocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return bench_heap::Allocate(n, bench_heap::Align(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return bench_heap::Allocate(n, bench_heap::Align(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return bench_heap::TryAllocate(n, bench_heap::Align(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return bench_heap::TryAllocate(n, bench_heap::Align(a));
}
void operator delete(void* p) noexcept { bench_heap::Release(p, 0); }
void operator delete[](void* p) noexcept { bench_heap::Release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { bench_heap::Release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { bench_heap::Release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { bench_heap::Release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { bench_heap::Release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept { bench_heap::Release(p, bench_heap::Align(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { bench_heap::Release(p, bench_heap::Align(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { bench_heap::Release(p, bench_heap::Align(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { bench_heap::Release(p, bench_heap::Align(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  bench_heap::Release(p, bench_heap::Align(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  bench_heap::Release(p, bench_heap::Align(a));
}
