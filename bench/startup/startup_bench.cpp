// Process start-up of the console executable: spawn `kestrodata-quillomere
// version` (which reads the appended asset archive into memory before it
// parses the command line) and wait for it to exit. Spawning /bin/true gives
// the cost of process creation alone for comparison.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "boxes/archive.h"

extern char** environ;

namespace {

void SpawnAndWait(benchmark::State& state, const std::string& path, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the process failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_StartupToVersion(benchmark::State& state) {
  SpawnAndWait(state, KQ_BINARY_ROOT "/kestrodata-quillomere", {"version"});
}
BENCHMARK(BM_StartupToVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnTrue(benchmark::State& state) { SpawnAndWait(state, "/bin/true", {}); }
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The in-process part of start-up: reading the archive's index and every
// file's bytes from the built executable.
void BM_ReadArchive(benchmark::State& state) {
  for (auto _ : state) {
    auto archive = boxes::Archive::Read(KQ_BINARY_ROOT "/kestrodata-quillomere");
    if (!archive || (*archive)->BoxEntryNames().size() != 5) {
      state.SkipWithError("no archive in the built executable");
      break;
    }
    benchmark::DoNotOptimize(archive);
  }
}
BENCHMARK(BM_ReadArchive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
