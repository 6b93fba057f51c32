// The data proxy against asking the data node directly: one console (the
// application router on loopback over a SQLite store, or over the empty
// PostgreSQL or MySQL database that KQ_BENCH_STORE_URL names; a signed-in
// user linked to a cluster user) and one data node of our own on loopback that
// answers every query with a small JSON body. Each iteration is one GET on
// a kept-alive connection; the counters give the median and 99th percentile
// latency. Run both and compare: the proxy's throughput and p99 as a ratio of
// the direct ones. A bare relay (a server that only forwards to the node and
// writes the reply back) gives the least any proxy in this process costs.
// Each runs once with one client (requests in series) and
// again with many clients at once (/threads:N), each client a thread with a
// connection of its own, as a console serves many browsers at a time; there
// the throughput is that of all clients together and the percentiles are
// over every request of every client.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "actions/app.h"
#include "config/load/load.h"
#include "dravenite/meta/control/cluster.h"
#include "dravenite/meta/control/copy_shard_status.h"
#include "dravenite/meta/control/shard.h"
#include "http/client/exchange.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/client.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/migrator.h"
#include "models/product.h"
#include "models/user.h"
#include "models/user_cluster_link.h"
#include "reverb/request_logger.h"
#include "web/server.h"

namespace {

namespace km = kestrodb::services::meta;
namespace control = dravenite::meta::control;

constexpr char kReply[] =
    R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","value"],"values":[[0,1],[1,2]]}]}]})";

class Meta : public metamaster::MetaClient {
 public:
  base::Error Close() override { return {}; }
  std::uint64_t ClusterID() const override { return 1; }
  base::Result<std::optional<km::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view, const km::RetentionPolicyInfo&) override {
    return base::Fail("not used");
  }
  std::vector<km::DatabaseInfo> Databases() const override { return {km::DatabaseInfo{.Name = "telegraf"}}; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return {}; }
};

class Control : public metamaster::ControlClient {
 public:
  explicit Control(std::string addr) : addr_(std::move(addr)) {}
  base::Error CopyShard(const std::string&, const std::string&, std::uint64_t) override { return {}; }
  base::Result<std::vector<control::CopyShardStatus>> CopyShardStatus() override {
    return std::vector<control::CopyShardStatus>{};
  }
  base::Error KillCopyShard(const std::string&, const std::string&, std::uint64_t) override { return {}; }
  base::Error RemoveShard(const std::string&, std::uint64_t) override { return {}; }
  base::Result<control::Cluster> ShowCluster() override {
    control::Cluster c;
    control::DataNode n;
    n.ID = 1;
    n.HTTPAddr = addr_;
    c.DataNodes.push_back(n);
    return c;
  }
  base::Result<std::vector<control::Shard>> ShowShards() override { return std::vector<control::Shard>{}; }

 private:
  std::string addr_;
};

struct Setup {
  std::unique_ptr<web::Server> data, console, relay;
  std::thread data_thread, console_thread, relay_thread;
  std::string cookie;
  std::string error;
};

std::size_t Collect(char* p, std::size_t s, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

Setup& Env() {
  static Setup* s = [] {
    auto* s = new Setup;
    s->data = std::make_unique<web::Server>([](web::Request&, web::ResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(kReply);
    });
    if (s->data->Listen("127.0.0.1:0")) {
      s->error = "data node cannot listen";
      return s;
    }
    s->data_thread = std::thread([s] { (void)s->data->Serve(); });

    // A fresh SQLite file, or the empty server database KQ_BENCH_STORE_URL
    // names, with a connection pool as large as the most clients at once.
    models::ConnectionDetails store;
    if (const char* url = std::getenv("KQ_BENCH_STORE_URL"); url != nullptr && *url != 0) {
      store.url = url;
      store.pool = 64;
    } else {
      const auto path = std::filesystem::temp_directory_path() / "kq-proxy-bench.sqlite";
      // A log left beside the file by an earlier run would be read into the new one.
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
      store.url = "sqlite3://" + path.string();
    }
    auto db = models::Connection::Open(store);
    if (!db) {
      s->error = db.error().Text();
      return s;
    }
    if (auto m = models::MigrateUpFolder(**db, std::string(KQ_SOURCE_ROOT) + "/migrations"); !m) {
      s->error = m.error().Text();
      return s;
    }
    models::DB = *db;
    base::Error err = (*db)->Transaction([](models::Tx& tx) -> base::Error {
      models::User u;
      u.FirstName = "Bench";
      u.LastName = "User";
      u.Email = "bench@example.com";
      u.Password = "bench-pass-1";
      if (base::Error e = u.HashPassword()) return e;
      if (base::Error e = models::Create(tx, u)) return e;
      models::UserClusterLink link;
      link.UserID = u.ID;
      link.ClusterID = "1";
      link.ClusterUser = "bench";
      if (base::Error e = models::Create(tx, link)) return e;
      models::Product p;
      p.ClusterID = "1";
      p.NodeID = "n1";
      p.Name = "kestrodb-meta";
      return models::Create(tx, p);
    });
    if (err) {
      s->error = err.Text();
      return s;
    }
    config::Config.KestroConfig.SharedSecret = "bench secret";
    metamaster::M = std::make_shared<metamaster::Service>();
    auto bundle = std::make_shared<metamaster::Client>();
    bundle->meta = std::make_shared<Meta>();
    bundle->control = std::make_shared<Control>("127.0.0.1:" + std::to_string(s->data->port()));
    metamaster::M->Put(1, bundle);

    // Request lines go nowhere (the report has its own stream, see main).
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
      s->error = "cannot silence the request log";
      return s;
    }
    s->console = std::make_unique<web::Server>(reverb::MethodOverride(actions::App()));
    if (s->console->Listen("127.0.0.1:0")) {
      s->error = "console cannot listen";
      return s;
    }
    s->console_thread = std::thread([s] { (void)s->console->Serve(); });

    // The least any proxy in this process can cost: a server whose handler
    // only forwards the request to the data node with the console's HTTP
    // client and writes the reply back, with no sign-in, store, signing or
    // checks.
    const std::string node = "http://127.0.0.1:" + std::to_string(s->data->port());
    s->relay = std::make_unique<web::Server>([node](web::Request& r, web::ResponseWriter& w) {
      http::client::Request out;
      out.method = "GET";
      out.url = node + r.target;
      auto reply = http::client::Send(out);
      if (!reply) {
        w.WriteHeader(502);
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(reply->status);
      w.Write(reply->body);
    });
    if (s->relay->Listen("127.0.0.1:0")) {
      s->error = "relay cannot listen";
      return s;
    }
    s->relay_thread = std::thread([s] { (void)s->relay->Serve(); });

    CURL* h = curl_easy_init();
    std::string headers, body;
    const std::string url = "http://127.0.0.1:" + std::to_string(s->console->port()) + "/auth";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "email=bench%40example.com&password=bench-pass-1");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    const auto start = headers.find("_reverb_session=");
    if (start == std::string::npos) {
      s->error = "sign-in failed";
      return s;
    }
    s->cookie = headers.substr(start, headers.find(';', start) - start);
    return s;
  }();
  return *s;
}

enum class Target { kDirect, kProxy, kConsoleOnly, kBareRelay };

// Sets the percentile counters of a run from every thread's latencies: each
// thread hands its own in, the last one of the run sorts them all and sets
// the counters on its state (counters of the threads are summed, and the
// others set none).
void ReportLatencies(benchmark::State& state, std::vector<double> micros) {
  static std::mutex mu;
  static std::vector<double> all;
  static int done = 0;
  std::lock_guard<std::mutex> l(mu);
  all.insert(all.end(), micros.begin(), micros.end());
  if (++done < state.threads()) return;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  all.clear();
  done = 0;
}

void Run(benchmark::State& state, Target target) {
  const bool proxied = target == Target::kProxy || target == Target::kConsoleOnly;
  Setup& s = Env();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    ReportLatencies(state, {});
    return;
  }
  const std::string query = "/query?db=telegraf&epoch=ms&q=SELECT+value+FROM+cpu";
  const std::string node = "http://127.0.0.1:" + std::to_string(s.data->port()) + query;
  std::string url = node;
  if (target == Target::kBareRelay) {
    url = "http://127.0.0.1:" + std::to_string(s.relay->port()) + query;
  } else if (target == Target::kConsoleOnly) {
    url = "http://127.0.0.1:" + std::to_string(s.console->port()) + "/api/int/v1/me";
  } else if (proxied) {
    CURL* e = curl_easy_init();
    char* escaped = curl_easy_escape(e, node.c_str(), static_cast<int>(node.size()));
    url = "http://127.0.0.1:" + std::to_string(s.console->port()) + "/clusters/1/proxy?proxy_url=" + escaped;
    curl_free(escaped);
    curl_easy_cleanup(e);
  }
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (proxied) curl_easy_setopt(h, CURLOPT_COOKIE, s.cookie.c_str());
  // The header of the console's browser client, without which the proxy
  // serves nothing.
  curl_slist* client_header = curl_slist_append(nullptr, "X-Console-Client: 1");
  if (proxied) curl_easy_setopt(h, CURLOPT_HTTPHEADER, client_header);
  std::vector<double> micros;
  for (auto _ : state) {
    body.clear();
    const auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200 || (target != Target::kConsoleOnly && body != kReply)) {
      state.SkipWithError(("request failed: " + std::to_string(status) + " " + body).c_str());
      break;
    }
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(client_header);
  state.SetItemsProcessed(state.iterations());
  ReportLatencies(state, std::move(micros));
}

void BM_DataNodeDirect(benchmark::State& state) { Run(state, Target::kDirect); }
void BM_DataNodeThroughProxy(benchmark::State& state) { Run(state, Target::kProxy); }
// The console's own share: a signed-in read of the internal API.
void BM_ConsoleSignedInRead(benchmark::State& state) { Run(state, Target::kConsoleOnly); }
// The floor of the proxy's cost: one more HTTP hop and nothing else.
void BM_BareRelay(benchmark::State& state) { Run(state, Target::kBareRelay); }

BENCHMARK(BM_DataNodeDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DataNodeThroughProxy)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConsoleSignedInRead)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareRelay)->UseRealTime()->MinTime(2.0);
// Many clients at once over the same data node and console.
BENCHMARK(BM_DataNodeDirect)->UseRealTime()->MinTime(2.0)->Threads(16)->Threads(64);
BENCHMARK(BM_DataNodeThroughProxy)->UseRealTime()->MinTime(2.0)->Threads(16)->Threads(64);
BENCHMARK(BM_ConsoleSignedInRead)->UseRealTime()->MinTime(2.0)->Threads(16)->Threads(64);
BENCHMARK(BM_BareRelay)->UseRealTime()->MinTime(2.0)->Threads(16)->Threads(64);

}  // namespace

// The report goes to a copy of the original standard output, which the
// console's request lines no longer reach.
int main(int argc, char** argv) {
  const int report_fd = dup(STDOUT_FILENO);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
