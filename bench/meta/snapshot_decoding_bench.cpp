// What decoding a cluster meta data snapshot really takes, per kind of entry,
// against what the reply budget charges for it.
//
// Each case is a snapshot of about 5 MB made of one kind of entry in its
// smallest wire form (short names, empty strings, small numbers): that is
// where the records and the decoder's messages weigh most per byte. The
// snapshots are written byte by byte here, so the forms a peer may send but
// the console never writes (packed lists, node lists inside the database
// meta data) are measured too. The last case is the large cluster of
// meta/scale_data.h.
//
// Heap figures count each allocation as the chunk the C library takes for it
// (common/heap_count.h, Footprint):
//   wire_MiB      the snapshot
//   peak_MiB      the most held at once while it is decoded, the reply's
//                 buffer included (what the decoding charge must cover)
//   kept_MiB      what the decoded record holds afterwards
//   peak_x, kept_x   the same per byte of snapshot
//   charge_x, kept_charge_x   what the reply budget charges, per byte
//   covered       1 when both charges are at least the figures they stand for
// The last entries time the decoding of one scope whose permission numbers
// come in descending order, from 4,096 to 1,048,576 of them, with the
// complexity fitted to the times (it must not be N^2).
// Run: build/bench/meta/kq_bench_snapshot_decoding (one iteration per case).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/heap_count.h"
#include "dravenite/meta/data.h"
#include "dravenite/meta/snapshot_charge.h"
#include "meta/scale_data.h"

namespace {

constexpr std::size_t kTarget = 5'000'000;

// Protobuf wire writing, enough for these cases.
struct Wire {
  std::string s;
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      s.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
  }
  Wire& Uint(std::uint32_t field, std::uint64_t v) {
    Varint(field << 3);
    Varint(v);
    return *this;
  }
  Wire& Bytes(std::uint32_t field, std::string_view b) {
    Varint((field << 3) | 2);
    Varint(b.size());
    s.append(b);
    return *this;
  }
  Wire& Raw(std::string_view b) {
    s.append(b);
    return *this;
  }
  std::size_t size() const { return s.size(); }
};

// A short name per index: base 36.
std::string Name(std::size_t i) {
  std::string out;
  do {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]);
    i /= 36;
  } while (i != 0);
  return out;
}

// Repeats one entry, given its index, until the list reaches the target size.
std::string Repeat(const std::function<void(Wire&, std::size_t)>& entry, std::size_t target = kTarget) {
  Wire w;
  for (std::size_t i = 0; w.size() < target; ++i) entry(w, i);
  return w.s;
}

// The database meta data: its required fields, then `body`.
std::string Embedded(std::string_view body) {
  Wire w;
  w.Uint(1, 1).Uint(2, 1).Uint(3, 1).Uint(7, 0).Uint(8, 0).Uint(9, 0).Raw(body);
  return w.s;
}

// A whole snapshot: the embedded database meta data, then the cluster lists.
std::string Cluster(std::string_view embedded_body, std::string_view outer_body = {}) {
  Wire w;
  w.Bytes(1, Embedded(embedded_body)).Uint(2, 0).Raw(outer_body);
  return w.s;
}

// Permission numbers from n down to 1: one field each, or packed.
std::string Descending(std::size_t n, bool packed) {
  Wire numbers;
  for (std::size_t v = n; v > 0; --v) {
    if (packed) {
      numbers.Varint(v);
    } else {
      numbers.Uint(2, v);
    }
  }
  return packed ? Wire().Bytes(2, numbers.s).s : numbers.s;
}

// One user whose one scope holds the numbers from n down to 1.
std::string DescendingUser(std::size_t n, bool packed) {
  return Cluster("", Wire().Bytes(6, Wire().Bytes(1, "u").Bytes(2, "h").Bytes(3, Wire().Bytes(1, "").Raw(
                                         Descending(n, packed)).s).s).s);
}

std::string Packed(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(1 + i % 127);
  return out;
}

// Nests `inner` as field `field` of messages with the given head fields.
std::string Within(std::string_view head, std::uint32_t field, std::string_view inner) {
  Wire w;
  w.Raw(head).Bytes(field, inner);
  return w.s;
}

const std::string kPolicyHead = Wire().Bytes(1, "p").Uint(2, 0).Uint(3, 0).Uint(4, 1).s;
const std::string kGroupHead = Wire().Uint(1, 1).Uint(2, 0).Uint(3, 0).Uint(4, 0).s;
const std::string kDatabaseHead = Wire().Bytes(1, "d").Bytes(2, "").s;

// The database meta data holding `policy_body` in one policy of one database.
std::string InPolicy(std::string_view policy_body) {
  return Wire().Bytes(5, Within(kDatabaseHead, 3, std::string(kPolicyHead) + std::string(policy_body))).s;
}
std::string InGroup(std::string_view group_body) {
  return InPolicy(Within("", 5, std::string(kGroupHead) + std::string(group_body)));
}
std::string InShard(std::string_view shard_body) {
  return InGroup(Wire().Bytes(5, Wire().Uint(1, 1).Raw(shard_body).s).s);
}

struct Case {
  const char* name;
  std::function<std::string()> make;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"users", [] { return Cluster("", Repeat([](Wire& w, std::size_t i) {
                                      w.Bytes(6, Wire().Bytes(1, Name(i)).Bytes(2, "h").s);
                                    })); }},
      {"users with one permission", [] { return Cluster("", Repeat([](Wire& w, std::size_t i) {
                                                  w.Bytes(6, Wire().Bytes(1, Name(i)).Bytes(2, "h")
                                                                 .Bytes(3, Wire().Bytes(1, "").Uint(2, 8).s).s);
                                                })); }},
      {"user with many resources", [] {
         return Cluster("", Wire().Bytes(6, Wire().Bytes(1, "u").Bytes(2, "h").Raw(Repeat([](Wire& w, std::size_t i) {
                                       w.Bytes(3, Wire().Bytes(1, Name(i)).Uint(2, 8).s);
                                     })).s).s);
       }},
      {"user with many permission numbers", [] {
         return Cluster("", Wire().Bytes(6, Wire().Bytes(1, "u").Bytes(2, "h").Bytes(3, Wire().Bytes(1, "").Raw(
                                                Repeat([](Wire& w, std::size_t i) { w.Uint(2, i); })).s).s).s);
       }},
      {"user with packed permission numbers", [] {
         return Cluster("", Wire().Bytes(6, Wire().Bytes(1, "u").Bytes(2, "h").Bytes(3, Wire().Bytes(1, "")
                                                .Bytes(2, Packed(kTarget)).s).s).s);
       }},
      // Numbers that come in descending order (3-byte varints: each takes 4
      // bytes, or 3 packed).
      {"user with many permission numbers, descending", [] { return DescendingUser(kTarget / 4, false); }},
      {"user with packed permission numbers, descending", [] { return DescendingUser(kTarget / 3, true); }},
      {"user with many scopes of one resource, descending", [] {
         Wire scopes;
         for (std::size_t v = kTarget / 8; v > 0; --v) scopes.Bytes(3, Wire().Bytes(1, "").Uint(2, v).s);
         return Cluster("", Wire().Bytes(6, Wire().Bytes(1, "u").Bytes(2, "h").Raw(scopes.s).s).s);
       }},
      {"roles", [] { return Cluster("", Repeat([](Wire& w, std::size_t i) {
                                      w.Bytes(5, Wire().Bytes(1, Name(i)).s);
                                    })); }},
      {"role with many resources", [] {
         return Cluster("", Wire().Bytes(5, Wire().Bytes(1, "r").Raw(Repeat([](Wire& w, std::size_t i) {
                                       w.Bytes(2, Wire().Bytes(1, Name(i)).Uint(2, 8).s);
                                     })).s).s);
       }},
      {"role with many members", [] {
         return Cluster("", Wire().Bytes(5, Wire().Bytes(1, "r").Raw(Repeat([](Wire& w, std::size_t i) {
                                       w.Bytes(3, Name(i));
                                     })).s).s);
       }},
      {"data nodes", [] { return Cluster("", Repeat([](Wire& w, std::size_t i) {
                                           w.Bytes(3, Wire().Uint(1, i + 1).Bytes(2, "").s);
                                         })); }},
      {"pending shard owners", [] {
         return Cluster("", Wire().Bytes(3, Wire().Uint(1, 1).Bytes(2, "").Raw(Repeat([](Wire& w, std::size_t i) {
                                       w.Uint(4, i % 127 + 1);
                                     })).s).s);
       }},
      {"pending shard owners, packed", [] {
         return Cluster("", Wire().Bytes(3, Wire().Uint(1, 1).Bytes(2, "").Bytes(4, Packed(kTarget)).s).s);
       }},
      {"databases", [] { return Cluster(Repeat([](Wire& w, std::size_t i) {
                                          w.Bytes(5, Wire().Bytes(1, Name(i)).Bytes(2, "").s);
                                        })); }},
      {"retention policies", [] {
         return Cluster(Wire().Bytes(5, Wire().Raw(kDatabaseHead).Raw(Repeat([](Wire& w, std::size_t i) {
                                       w.Bytes(3, Wire().Bytes(1, Name(i)).Uint(2, 0).Uint(3, 0).Uint(4, 1).s);
                                     })).s).s);
       }},
      {"continuous queries", [] {
         return Cluster(Wire().Bytes(5, Wire().Raw(kDatabaseHead).Raw(Repeat([](Wire& w, std::size_t i) {
                                       w.Bytes(4, Wire().Bytes(1, Name(i)).Bytes(2, "").s);
                                     })).s).s);
       }},
      {"subscriptions", [] {
         return Cluster(InPolicy(Repeat([](Wire& w, std::size_t i) {
           w.Bytes(6, Wire().Bytes(1, Name(i)).Bytes(2, "").s);
         })));
       }},
      {"subscription destinations", [] {
         return Cluster(InPolicy(Wire().Bytes(6, Wire().Bytes(1, "s").Bytes(2, "").Raw(Repeat([](Wire& w, std::size_t i) {
                                     w.Bytes(3, Name(i));
                                   })).s).s));
       }},
      {"shard groups", [] {
         return Cluster(InPolicy(Repeat([](Wire& w, std::size_t i) {
           w.Bytes(5, Wire().Uint(1, i + 1).Uint(2, 0).Uint(3, 0).Uint(4, 0).s);
         })));
       }},
      {"shards", [] { return Cluster(InGroup(Repeat([](Wire& w, std::size_t i) {
                                       w.Bytes(5, Wire().Uint(1, i + 1).s);
                                     }))); }},
      {"shard owners", [] { return Cluster(InShard(Repeat([](Wire& w, std::size_t i) {
                                             w.Bytes(3, Wire().Uint(1, i % 127 + 1).s);
                                           }))); }},
      {"shard owner IDs", [] { return Cluster(InShard(Repeat([](Wire& w, std::size_t i) {
                                                w.Uint(2, i % 127 + 1);
                                              }))); }},
      {"shard owner IDs, packed", [] { return Cluster(InShard(Wire().Bytes(2, Packed(kTarget)).s)); }},
      {"database users", [] { return Cluster(Repeat([](Wire& w, std::size_t i) {
                                               w.Bytes(6, Wire().Bytes(1, Name(i)).Bytes(2, "").Uint(3, 0).s);
                                             })); }},
      {"database user privileges", [] {
         return Cluster(Wire().Bytes(6, Wire().Bytes(1, "u").Bytes(2, "").Uint(3, 0).Raw(Repeat([](Wire& w, std::size_t i) {
                                       w.Bytes(4, Wire().Bytes(1, Name(i)).Uint(2, 1).s);
                                     })).s).s);
       }},
      // A node list inside the database meta data makes its decoding go
      // through the protobuf library's messages.
      {"shards, decoded through messages", [] {
         return Cluster(Wire().Bytes(4, Wire().Uint(1, 1).Bytes(2, "").s).s + InGroup(Repeat([](Wire& w, std::size_t i) {
                          w.Bytes(5, Wire().Uint(1, i + 1).s);
                        })));
       }},
      {"shard groups, decoded through messages", [] {
         return Cluster(Wire().Bytes(4, Wire().Uint(1, 1).Bytes(2, "").s).s + InPolicy(Repeat([](Wire& w, std::size_t i) {
                          w.Bytes(5, Wire().Uint(1, i + 1).Uint(2, 0).Uint(3, 0).Uint(4, 0).s);
                        })));
       }},
      {"large cluster (100,000 shards)", [] {
         dravenite::meta::Data d;
         bench_meta::FillScaleData(d);
         auto b = d.MarshalBinary();
         if (!b) std::abort();
         return *b;
       }},
  };
  return cases;
}


void BM_DecodeSnapshot(benchmark::State& state, const Case* c) {
  const std::string bytes = c->make();
  std::int64_t peak = 0, kept = 0;
  for (auto _ : state) {
    // The reply's buffer as the client holds it while it decodes.
    std::string reply = bytes;
    const std::int64_t base = bench_heap::StartFootprintPeak();
    auto d = std::make_unique<dravenite::meta::Data>();
    if (base::Error err = d->UnmarshalBinary(reply)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    peak = bench_heap::ChunkBytes(reply.capacity() + 1) + bench_heap::FootprintPeakSince(base);
    kept = bench_heap::FootprintLive() - base;
    benchmark::DoNotOptimize(d);
  }
  const dravenite::meta::SnapshotCharge charged = dravenite::meta::ChargeSnapshot(bytes);
  const double wire = static_cast<double>(bytes.size());
  state.counters["wire_MiB"] = wire / bench_heap::kMiB;
  state.counters["peak_MiB"] = static_cast<double>(peak) / bench_heap::kMiB;
  state.counters["kept_MiB"] = static_cast<double>(kept) / bench_heap::kMiB;
  state.counters["peak_x"] = static_cast<double>(peak) / wire;
  state.counters["kept_x"] = static_cast<double>(kept) / wire;
  state.counters["charge_x"] = static_cast<double>(charged.decoding) / wire;
  state.counters["kept_charge_x"] = static_cast<double>(charged.kept) / wire;
  state.counters["covered"] =
      charged.decoding >= static_cast<std::size_t>(peak) && charged.kept >= static_cast<std::size_t>(kept) ? 1 : 0;
}

// Decoding time against the number of permission numbers that come in
// descending order: the fitted complexity should be N (or N log N), never N^2.
void BM_DescendingPermissions(benchmark::State& state) {
  const std::string bytes = DescendingUser(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) {
    dravenite::meta::Data d;
    if (base::Error err = d.UnmarshalBinary(bytes)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetComplexityN(state.range(0));
}

const bool kRegistered = [] {
  for (const Case& c : Cases()) {
    benchmark::RegisterBenchmark(c.name, BM_DecodeSnapshot, &c)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("descending permission numbers", BM_DescendingPermissions)
      ->RangeMultiplier(4)
      ->Range(1 << 12, 1 << 20)
      ->Complexity()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
