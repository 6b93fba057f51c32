// Test helper: a child process (a built executable run by a test) with its
// output in files.
//
// Thread safety: a Process belongs to the thread that made it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace base::testing {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child process run in `cwd` with the environment PATH=/usr/bin:/bin,
// the sanitizer settings of this process and `env`; its standard output
// and error go to `logs`/<name>.out and .err. Stop sends SIGTERM and waits;
// the destructor stops it.
class Process {
 public:
  Process(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd, const Env& env,
          const fs::path& logs, const std::string& name)
      : out_(logs / (name + ".out")), err_(logs / (name + ".err")) {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
    // A sanitizer build's settings reach the children too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) envs.push_back(std::string(name) + "=" + v);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process ID while it runs (-1 once it has been waited for).
  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit status, or -1.
  int Wait() {
    if (pid_ <= 0) return status_;
    int ws = 0;
    waitpid(pid_, &ws, 0);
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return status_;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
  }
  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace base::testing
