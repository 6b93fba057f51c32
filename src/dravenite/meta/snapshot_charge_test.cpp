// What the reply budget is charged for a snapshot, against what decoding it
// really allocates: this binary's operator new counts every block as the
// chunk the C library takes for it, and the charge must cover the most that
// decoding held at once (the reply included) and what the record keeps.
#include "dravenite/meta/snapshot_charge.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dravenite/meta/data.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

std::int64_t ChunkBytes(std::size_t n) {
  const std::size_t c = (n + 8 + 15) & ~std::size_t{15};
  return static_cast<std::int64_t>(c < 32 ? 32 : c);
}

// Every block starts with a header of Offset(align) bytes that keeps its
// size; `align` 0 is the default alignment malloc gives.
std::size_t Offset(std::size_t align) { return align < 16 ? 16 : align; }

void* TryAllocate(std::size_t n, std::size_t align) noexcept {
  const std::size_t off = Offset(align);
  if (n > SIZE_MAX - 2 * off) return nullptr;
  void* p = align <= 16 ? std::malloc(n + off) : std::aligned_alloc(align, (n + 2 * off - 1) / off * off);
  if (p == nullptr) return nullptr;
  *static_cast<std::size_t*>(p) = n;
  const std::int64_t live = g_live.fetch_add(ChunkBytes(n)) + ChunkBytes(n);
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + off;
}

void* Allocate(std::size_t n, std::size_t align) {
  void* p = TryAllocate(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p, std::size_t align) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - Offset(align);
  g_live.fetch_sub(ChunkBytes(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}

std::size_t Align(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

// Every replaceable form: a form left to the library (or to a sanitizer's
// runtime) would allocate without the header and be freed through ours.
void* operator new(std::size_t n) { return Allocate(n, 0); }
void* operator new[](std::size_t n) { return Allocate(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return Allocate(n, Align(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return Allocate(n, Align(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return TryAllocate(n, Align(a)); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return TryAllocate(n, Align(a)); }
void operator delete(void* p) noexcept { Release(p, 0); }
void operator delete[](void* p) noexcept { Release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept { Release(p, Align(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { Release(p, Align(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { Release(p, Align(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { Release(p, Align(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { Release(p, Align(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { Release(p, Align(a)); }

namespace {

using namespace dravenite::meta;
using P = Permission;

std::string Encoded(const std::function<void(Data&)>& fill) {
  Data d;
  fill(d);
  auto bytes = d.MarshalBinary();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// Many small entries of each kind weigh most per byte: short names, the
// shortest hash, one permission.
TEST(SnapshotCharge, CoversWhatDecodingAllocatesAndKeeps) {
  constexpr int kMany = 20000;
  const ScopedPermissions read{{"db", PermissionsSet{P::ReadData}}};
  struct Case {
    const char* name;
    std::string snapshot;
  } cases[] = {
      {"users", Encoded([](Data& d) {
         for (int i = 0; i < kMany; ++i) ASSERT_FALSE(d.CreateUser(fmt::format("{:x}", i), "h", std::nullopt));
       })},
      {"users with a permission", Encoded([&](Data& d) {
         for (int i = 0; i < kMany; ++i) ASSERT_FALSE(d.CreateUser(fmt::format("{:x}", i), "h", read));
       })},
      {"roles", Encoded([](Data& d) {
         for (int i = 0; i < kMany; ++i) d.Roles.push_back(RoleInfo{.Name = fmt::format("{:05x}", i)});
       })},
      {"a role with many members and resources", Encoded([](Data& d) {
         ASSERT_FALSE(d.CreateRole("r"));
         std::vector<std::string> members;
         ScopedPermissions perms;
         for (int i = 0; i < kMany; ++i) {
           members.push_back(fmt::format("{:x}", i));
           perms.Add(fmt::format("{:x}", i), {P::ReadData, P::WriteData});
         }
         ASSERT_FALSE(d.AddRoleUsers("r", members));
         ASSERT_FALSE(d.AddRolePermissions("r", perms));
       })},
      {"databases and shard groups", Encoded([](Data& d) {
         for (int i = 0; i < kMany / 20; ++i) {
           const std::string name = fmt::format("{:x}", i);
           ASSERT_FALSE(d.CreateDatabase(name));
           kestrodb::services::meta::RetentionPolicyInfo policy;
           policy.Name = "p";
           policy.ReplicaN = 1;
           policy.ShardGroupDuration = base::kHour;
           ASSERT_FALSE(d.CreateRetentionPolicy(name, &policy));
         }
         ASSERT_FALSE(d.CreateDataNode("n:1"));
         for (int g = 0; g < 20; ++g) {
           for (int i = 0; i < kMany / 20; ++i) {
             ASSERT_FALSE(d.CreateShardGroup(fmt::format("{:x}", i), "p",
                                             kestrodb::services::meta::Time::FromUnixNano(std::int64_t{g} * 3600 * 1000000000)));
           }
         }
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.snapshot.size(), std::size_t{40000});
    const SnapshotCharge charge = ChargeSnapshot(c.snapshot);
    std::string reply = c.snapshot;  // the reply's buffer, live while it is decoded
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    auto d = std::make_unique<Data>();
    ASSERT_FALSE(d->UnmarshalBinary(reply));
    const auto peak = static_cast<std::size_t>(ChunkBytes(reply.capacity() + 1) + g_peak.load() - base);
    const auto kept = static_cast<std::size_t>(g_live.load() - base);
    EXPECT_GE(charge.decoding, peak);
    EXPECT_GE(charge.kept, kept);
    // An upper bound, not a wild one: the shares stay useful.
    EXPECT_LE(charge.decoding, 2 * peak);
    EXPECT_LE(charge.kept, 2 * kept);
    EXPECT_EQ(SnapshotDecodingBytes(c.snapshot), charge.decoding);
    EXPECT_EQ(SnapshotKeptBytes(c.snapshot), charge.kept);
  }
}

// The counting sees every form the library may call, and each block given
// back takes off what it added.
TEST(SnapshotCharge, CountsEveryFormOfNewAndDelete) {
  struct alignas(64) Wide {
    char c[64];
  };
  const std::int64_t before = g_live.load();
  void* plain = ::operator new(10, std::nothrow);
  void* list = ::operator new[](10, std::nothrow);
  void* aligned = ::operator new(100, std::align_val_t{64});
  void* aligned_nothrow = ::operator new[](100, std::align_val_t{256}, std::nothrow);
  auto* wide = new Wide[3];
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(aligned_nothrow, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned_nothrow) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
  EXPECT_EQ(g_live.load() - before, 2 * ChunkBytes(10) + 2 * ChunkBytes(100) + ChunkBytes(sizeof(Wide) * 3));
  ::operator delete(plain, std::nothrow);
  ::operator delete[](list);
  ::operator delete(aligned, 100, std::align_val_t{64});
  ::operator delete[](aligned_nothrow, std::align_val_t{256}, std::nothrow);
  delete[] wide;
  EXPECT_EQ(g_live.load(), before);
}

}  // namespace
