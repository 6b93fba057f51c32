// One request-sized store transaction: begin, look a user up by id, commit;
// the shape of every request that passes the store-transaction middleware
// and the current-user loader. sqlite3 always (a temporary file); postgres
// and mysql when KQ_TEST_POSTGRES / KQ_TEST_MYSQL name a test server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "models/connection.h"
#include "models/mapper.h"
#include "models/migrator.h"
#include "models/user.h"

namespace {

struct Store {
  std::shared_ptr<models::Connection> db;
  std::int64_t user_id = 0;
  std::string error;
};

Store Prepare(models::Dialect d) {
  Store s;
  base::Result<std::shared_ptr<models::Connection>> db;
  if (d == models::Dialect::kSQLite) {
    auto path = std::filesystem::temp_directory_path() / "kq-store-bench.sqlite";
    // A log left beside the file by an earlier run would be read into the new one.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    db = models::Connection::OpenURL("sqlite3://" + path.string());
  } else {
    const char* env = std::getenv(d == models::Dialect::kPostgres ? "KQ_TEST_POSTGRES" : "KQ_TEST_MYSQL");
    if (env == nullptr || *env == 0) {
      s.error = "test server not configured";
      return s;
    }
    db = models::Connection::OpenConnectString(d, env, 4);
  }
  if (!db) {
    s.error = db.error().Text();
    return s;
  }
  s.db = *db;
  auto applied = models::MigrateUpFolder(*s.db, std::string(KQ_SOURCE_ROOT) + "/migrations");
  if (!applied) {
    s.error = applied.error().Text();
    return s;
  }
  base::Error err = s.db->Transaction([&](models::Tx& tx) {
    auto existing = models::First<models::User>(tx, "email = ?", {"bench@example.com"});
    if (existing) {
      s.user_id = existing->ID;
      return base::Error();
    }
    models::User u;
    u.FirstName = "Bench";
    u.LastName = "User";
    u.Email = "bench@example.com";
    u.Hash = "$2a$10$abcdefghijklmnopqrstuu0123456789012345678901234567890";
    base::Error e = models::Create(tx, u);
    s.user_id = u.ID;
    return e;
  });
  if (err) s.error = err.Text();
  return s;
}

void BM_RequestTransaction(benchmark::State& state) {
  auto d = static_cast<models::Dialect>(state.range(0));
  static std::mutex mu;
  static std::map<int, Store> stores;
  Store* sp;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!stores.contains(static_cast<int>(d))) stores[static_cast<int>(d)] = Prepare(d);
    sp = &stores[static_cast<int>(d)];
  }
  Store& s = *sp;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  base::Duration store_time = 0;
  for (auto _ : state) {
    auto tx = s.db->Begin();
    if (!tx) {
      state.SkipWithError(tx.error().Text().c_str());
      return;
    }
    auto u = models::First<models::User>(**tx, "id = ?", {s.user_id});
    if (!u) {
      state.SkipWithError(u.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(u->Email);
    if (base::Error err = (*tx)->Commit()) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    store_time += (*tx)->Elapsed();
  }
  state.SetLabel(std::string(models::DialectName(d)));
  state.counters["store_us"] =
      benchmark::Counter(static_cast<double>(store_time) / 1000.0, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_RequestTransaction)
    ->Arg(static_cast<int>(models::Dialect::kSQLite))
    ->Arg(static_cast<int>(models::Dialect::kPostgres))
    ->Arg(static_cast<int>(models::Dialect::kMySQL))
    ->Unit(benchmark::kMicrosecond);

// The same from 4 threads at once: sqlite3 runs them one after another under
// the process-wide lock, the server dialects share a pool of 4 connections.
BENCHMARK(BM_RequestTransaction)
    ->Arg(static_cast<int>(models::Dialect::kSQLite))
    ->Arg(static_cast<int>(models::Dialect::kPostgres))
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
