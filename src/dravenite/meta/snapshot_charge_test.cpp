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

void* Allocate(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::int64_t live = g_live.fetch_add(ChunkBytes(n)) + ChunkBytes(n);
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}

void Release(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(ChunkBytes(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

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

}  // namespace
