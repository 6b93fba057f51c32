// Server start-up on SQLite: from spawning `kestrodata-quillomere server` to
// the first answered request (GET /api/v1/jobs, 200). The store is migrated
// once beforehand; each iteration starts a fresh process on a free port,
// polls it every 0.2 ms until it answers, then stops it (not timed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/loopback.h"

namespace {

namespace fs = std::filesystem;

const std::string kBinary = KQ_BINARY_ROOT "/kestrodata-quillomere";


// One GET /api/v1/jobs; true when it is answered with 200.
bool JobsAnswered(int port) {
  // A refused connection is the usual result while the server is still starting. It leaves ok
  // false, so the caller's polling loop simply tries again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The array includes the terminating NUL, so the length sent is sizeof req - 1.
    const char req[] = "GET /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole benchmark process.
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      // "HTTP/1.1 200" is exactly 12 characters, so a shorter first read or any other status
      // counts as not answered. The rest of the response is never read.
      ok = n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  close(fd);
  return ok;
}

// Starts kBinary with the given arguments and returns its pid, or -1 when the spawn fails. The
// child sees only the variables in env, nothing inherited, and the caller has to reap it with
// waitpid.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both arrays hold pointers into the strings of argv and envs, so those vectors must be complete
  // before the pointers are taken and must stay unchanged until posix_spawn returns.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = env;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, kBinary.c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void BM_ServerStartToFirstAnswer(benchmark::State& state) {
  char tmpl[] = "/tmp/kq-serverstart.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const std::string config = (dir / "console.toml").string();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the migration reads it.
  std::ofstream(config) << "url = \"http://127.0.0.1:3000\"\nport = \"3000\"\n"
                           "[kestrodb]\nshared-secret = \"bench secret\"\n"
                           "[smtp]\nhost = \"localhost\"\nport = \"25\"\nfrom_email = \"q@localhost\"\n"
                           "[database]\nurl = \"sqlite3://" +
                               (dir / "store.sqlite").string() + "\"\n";
  const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "SESSION_SECRET=bench-session-secret"};
  pid_t migrate = Spawn({"migrate", "-c", config}, base_env);
  int ws = 0;
  waitpid(migrate, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    state.SkipWithError("migrate failed");
    fs::remove_all(dir);
    return;
  }
  for (auto _ : state) {
    // The configuration file says port 3000 but the poll uses this free port, so an answer depends
    // on the server taking PORT from its environment over the file.
    const int port = base::FreeLoopbackPort();
    std::vector<std::string> env = base_env;
    env.push_back("PORT=" + std::to_string(port));
    pid_t pid = Spawn({"server", "-c", config}, env);
    if (pid < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      answered = JobsAnswered(port);
      // The pause limits the resolution: a server that becomes ready just after a failed poll is
      // noticed about 0.2 ms late.
      if (!answered) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.PauseTiming();
    kill(pid, SIGTERM);
    // Waiting here reaps the child and makes sure it is gone before the next iteration opens the
    // same SQLite file.
    waitpid(pid, &ws, 0);
    state.ResumeTiming();
    // Checked only after the server has been stopped, so a timeout leaves no process behind and
    // still reaches the directory removal below.
    if (!answered) {
      state.SkipWithError("the server did not answer within 10 s");
      break;
    }
  }
  fs::remove_all(dir);
}
// Real time is needed because the work happens in a child process while this one mostly sleeps,
// which its own CPU time would not show.
BENCHMARK(BM_ServerStartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
