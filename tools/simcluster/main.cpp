// kq-simcluster: a simulated cluster on loopback to run the console against
// without a real cluster.
//
//   kq-simcluster [--console URL] [--secret S] [--meta N] [--data N]
//                 [--cluster-id ID] [--network 127.A.B] [--balanced]
//                 [--check-permissions] [--hold-queries] [--max-windows N]
//                 [--first-snapshot-delay MS]
//
// Starts the meta and data nodes, prints their addresses, and, with
// --console, registers the meta nodes with the console (asking again until
// it answers; while it does not, standard error says so at once and then
// every 30 seconds, with the console's address and what failed). Runs until
// SIGINT or SIGTERM. The secret defaults to the SHARED_SECRET environment
// variable, as the console's does.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "simcluster/cluster.h"
#include "simcluster/retry_notice.h"

namespace {

// How often a console that does not take the registration is said again.
constexpr auto kRetryNoticeEvery = std::chrono::seconds(30);

}  // namespace

int main(int argc, char** argv) {
  simcluster::ClusterOptions o;
  std::string console;
  bool balanced = false;
  if (const char* s = std::getenv("SHARED_SECRET")) o.secret = s;
  CLI::App app{"A simulated cluster for the web console"};
  app.add_option("--console", console, "Base URL of the console to register with, e.g. http://localhost:3000");
  app.add_option("--secret", o.secret, "Shared secret of the console's bearer tokens");
  app.add_option("--meta", o.meta_nodes, "Number of meta nodes")->check(CLI::Range(1, 9));
  app.add_option("--data", o.data_nodes, "Number of data nodes")->check(CLI::Range(1, 200));
  app.add_option("--cluster-id", o.cluster_id, "Cluster ID (random when 0)");
  app.add_option("--network", o.network, "Loopback network 127.A.B to listen on (random when empty)");
  app.add_flag("--balanced", balanced, "Place the sample shards on every data node");
  app.add_flag("--check-permissions", o.check_permissions,
               "Refuse statements and changes the token's cluster user holds no permission for");
  app.add_flag("--hold-queries", o.hold_queries,
               "Keep every SELECT running until it is killed (KILL QUERY), to show running queries");
  app.add_option("--max-windows", o.max_windows, "Most GROUP BY time windows one SELECT may ask for")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 40));
  std::int64_t first_snapshot_delay_ms = 0;
  app.add_option("--first-snapshot-delay", first_snapshot_delay_ms,
                 "Milliseconds a meta node waits before it answers a client's first snapshot request (a slow node)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{3600000}));
  CLI11_PARSE(app, argc, argv);
  o.first_snapshot_delay = std::chrono::milliseconds(first_snapshot_delay_ms);
  o.unbalanced = !balanced;
  if (o.secret.empty()) {
    std::fprintf(stderr, "kq-simcluster: no shared secret (--secret or SHARED_SECRET)\n");
    return 2;
  }

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto cluster = simcluster::Cluster::Start(o);
  if (!cluster) {
    std::fprintf(stderr, "kq-simcluster: %s\n", cluster.error().Text().c_str());
    return 1;
  }
  auto& c = **cluster;
  std::printf("cluster %llu\n", static_cast<unsigned long long>(c.id()));
  for (std::size_t i = 0; i < c.meta_count(); ++i) std::printf("meta %s\n", c.meta(i).url().c_str());
  for (std::size_t i = 0; i < c.data_count(); ++i) std::printf("data http://%s\n", c.data(i).addr().c_str());
  std::fflush(stdout);

  std::atomic<bool> canceled{false};
  std::thread registrar;
  if (!console.empty()) {
    while (!console.empty() && console.back() == '/') console.pop_back();
    registrar = std::thread([&] {
      simcluster::RetryNotice notice(console, kRetryNoticeEvery);
      auto said = [&notice](const std::string& failure) {
        if (auto line = notice.Failed(failure, simcluster::RetryNotice::Clock::now())) {
          std::fprintf(stderr, "%s\n", line->c_str());
          std::fflush(stderr);
        }
      };
      base::Error err =
          c.Register(console, std::chrono::hours(24 * 365), std::chrono::milliseconds(500), &canceled, said);
      if (err) {
        std::fprintf(stderr, "kq-simcluster: %s\n", err.Text().c_str());
      } else {
        std::printf("registered with %s\n", console.c_str());
      }
      std::fflush(stdout);
      std::fflush(stderr);
    });
  }

  int sig = 0;
  sigwait(&stop, &sig);
  canceled = true;
  if (registrar.joinable()) registrar.join();
  c.Stop();
  return 0;
}
