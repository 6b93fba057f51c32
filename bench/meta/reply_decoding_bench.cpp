// What decoding a cluster's JSON reply into records really takes, against
// what the reply budget charges for it (http/client/decode_room.h).
//
// Each case is a reply of one shape, decoded the way the console decodes
// it: the role list into roles and then into each user's roles (the
// database view), the user list, the control API's shard list and a data
// node's query reply. Figures per case:
//   reply_MiB      the reply
//   heap_MiB       the most the decoding held at once beyond the reply, each
//                  allocation counted as the chunk the C library takes for it
//                  (common/heap_count.h; kq_bench_reply_decoding)
//   rss_MiB        the most resident memory the decoding added, read in a
//                  child process of its own (VmHWM after freed memory went
//                  back and the peak was cleared, less VmRSS before; kq_bench_reply_decoding_rss, built without
//                  the heap counting, whose block headers would weigh in)
//   charge_MiB     what the reply budget is charged before the decoding
//   charge_heap, charge_rss   the charge per byte of either measure
// Run: build/bench/meta/kq_bench_reply_decoding and
// build/bench/meta/kq_bench_reply_decoding_rss (one iteration per case).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#ifndef KQ_RSS_ONLY
#include "common/heap_count.h"
#endif
#include "dravenite/meta/control/json.h"
#include "http/client/decode_room.h"
#include "kestrodb/client/v2/response.h"
#include "metamaster/auth_records.h"

namespace {

using http::client::JSONTree;

std::string Pad(std::string s, std::size_t len, char c) {
  if (s.size() < len) s.append(len - s.size(), c);
  return s;
}

// `roles` roles, each listing `users` users and holding three permissions
// on each of `dbs` databases; names of `len` characters at least.
std::string Roles(int roles, int users, int dbs, std::size_t len) {
  std::string s = R"({"roles":[)";
  for (int r = 0; r < roles; ++r) {
    s += (r ? "," : "") + std::string(R"({"name":")") + Pad("role" + std::to_string(r), len, 'r') + R"(","users":[)";
    for (int u = 0; u < users; ++u) s += (u ? ",\"" : "\"") + Pad("user" + std::to_string(u), len, 'u') + "\"";
    s += R"(],"permissions":{)";
    for (int d = 0; d < dbs; ++d)
      s += (d ? ",\"" : "\"") + Pad("db" + std::to_string(d), len, 'd') + R"(":["ReadData","WriteData","ViewAdmin"])";
    s += "}}";
  }
  return s + "]}";
}

std::string Users(int users, std::size_t len, int dbs) {
  std::string s = R"({"users":[)";
  for (int u = 0; u < users; ++u) {
    s += (u ? "," : "") + std::string(R"({"name":")") + Pad("user" + std::to_string(u), len, 'u') + R"(")";
    if (dbs > 0) {
      s += R"(,"permissions":{)";
      for (int d = 0; d < dbs; ++d) s += (d ? ",\"" : "\"") + std::string("db") + std::to_string(d) + R"(":["ReadData"])";
      s += "}";
    }
    s += "}";
  }
  return s + "]}";
}

std::string Shards(int shards) {
  std::string s = "[";
  for (int i = 0; i < shards; ++i) {
    s += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i + 1) +
         R"(","database":"telegraf","retention-policy":"autogen","replica-n":2,"shard-group-id":")" +
         std::to_string(i / 2 + 1) +
         R"(","start-time":"2026-01-05T00:00:00Z","end-time":"2026-01-12T00:00:00Z",)"
         R"("expire-time":"0001-01-01T00:00:00Z","truncated-at":"0001-01-01T00:00:00Z",)"
         R"("owners":[{"id":"4"},{"id":"5"}]})";
  }
  return s + "]";
}

std::string Query(int rows) {
  std::string s = R"({"results":[{"statement_id":0,"series":[{"name":"cpu","tags":{"host":"server01"},)"
                  R"("columns":["time","usage_idle","usage_user"],"values":[)";
  for (int i = 0; i < rows; ++i)
    s += (i ? "," : "") + std::string("[") + std::to_string(1767571200000LL + i * 10000LL) + ",99.5," +
         std::to_string(i % 100) + ".25]";
  return s + "]}]}]}";
}

#ifdef KQ_RSS_ONLY
// Reads a field of /proc/self/status, in bytes.
std::size_t Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
      return std::stoull(line.substr(n + 1)) * 1024;
  }
  return 0;
}

// The most resident memory `decode` adds, run in a child of its own.
std::size_t ResidentPeak(const std::function<void()>& decode) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Memory the parent freed (building the reply) goes back first, so
    // that what the decoding takes is not found resident already; then
    // VmHWM starts again from VmRSS.
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const std::size_t before = Status("VmRSS");
    decode();
    const std::size_t peak = Status("VmHWM");
    const std::size_t grew = peak > before ? peak - before : 0;
    (void)!write(fds[1], &grew, sizeof grew);
    _exit(0);
  }
  close(fds[1]);
  std::size_t grew = 0;
  (void)!read(fds[0], &grew, sizeof grew);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grew;
}
#endif

void Measure(benchmark::State& state, const std::string& reply, JSONTree tree, const std::function<void()>& decode) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const std::size_t charge = http::client::JSONDecodeBytes(reply, tree);
  state.counters["reply_MiB"] = reply.size() / kMiB;
  state.counters["charge_MiB"] = charge / kMiB;
#ifdef KQ_RSS_ONLY
  for (auto _ : state) {
    const std::size_t rss = ResidentPeak(decode);
    state.counters["rss_MiB"] = rss / kMiB;
    state.counters["charge_rss"] = rss > 0 ? double(charge) / rss : 0;
  }
#else
  for (auto _ : state) {
    const std::int64_t base = bench_heap::StartFootprintPeak();
    decode();
    const std::int64_t heap = bench_heap::FootprintPeakSince(base);
    state.counters["heap_MiB"] = heap / kMiB;
    state.counters["charge_heap"] = heap > 0 ? double(charge) / heap : 0;
  }
#endif
}

// The database view's decoding: the roles, then each user's roles.
void RoleReply(benchmark::State& state, const std::string& reply) {
  Measure(state, reply, JSONTree::kDocument, [&] {
    metamaster::Roles roles;
    if (roles.UnmarshalJSON(reply)) state.SkipWithError("roles do not decode");
    auto assignments = metamaster::AssignmentsOf(std::move(roles));
    benchmark::DoNotOptimize(assignments);
  });
}

void BM_RolesManyUsers(benchmark::State& state) { RoleReply(state, Roles(2000, 2000, 1, 0)); }
void BM_RolesLongNames(benchmark::State& state) { RoleReply(state, Roles(200, 200, 1, 200)); }
void BM_RolesManyPermissions(benchmark::State& state) { RoleReply(state, Roles(2000, 1, 500, 0)); }
void BM_RolesManyShortRoles(benchmark::State& state) { RoleReply(state, Roles(100000, 1, 1, 0)); }

void UserReply(benchmark::State& state, const std::string& reply) {
  Measure(state, reply, JSONTree::kDocument, [&] {
    auto users = metamaster::ParseUsersResponse(reply);
    if (!users) state.SkipWithError("users do not decode");
    benchmark::DoNotOptimize(users);
  });
}

void BM_UsersShortNames(benchmark::State& state) { UserReply(state, Users(300000, 0, 0)); }
void BM_UsersLongNames(benchmark::State& state) { UserReply(state, Users(20000, 300, 0)); }
void BM_UsersWithPermissions(benchmark::State& state) { UserReply(state, Users(20000, 0, 20)); }

void BM_ControlShards(benchmark::State& state) {
  const std::string reply = Shards(100000);
  Measure(state, reply, JSONTree::kDocument, [&] {
    auto shards = dravenite::meta::control::DecodeShards(reply);
    if (!shards) state.SkipWithError(shards.error().Text().c_str());
    benchmark::DoNotOptimize(shards);
  });
}

void BM_QueryRows(benchmark::State& state) {
  const std::string reply = Query(200000);
  Measure(state, reply, JSONTree::kValues, [&] {
    auto resp = kestrodb::client::v2::DecodeResponse(reply);
    if (!resp) state.SkipWithError(resp.error().Text().c_str());
    benchmark::DoNotOptimize(resp);
  });
}

BENCHMARK(BM_RolesManyUsers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RolesLongNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RolesManyPermissions)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RolesManyShortRoles)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersShortNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersLongNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersWithPermissions)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlShards)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryRows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
