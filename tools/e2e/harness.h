// What the end-to-end tests run the built console with: the executable as a
// child process with its own configuration, store and port, and a browser
// stand-in that keeps cookies.
//
// Thread safety: a Console belongs to the test thread; a Browser to one
// thread at a time (several Browsers may run at once).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/loopback.h"
#include "base/process_test_util.h"
#include "base/wait_test_util.h"

namespace e2e {

namespace fs = std::filesystem;
using Env = base::testing::Env;
using base::testing::Eventually;
using base::testing::Process;

inline const fs::path kConsole = fs::path(KQ_BINARY_ROOT) / "kestrodata-quillomere";
inline const fs::path kSimCluster = fs::path(KQ_BINARY_ROOT) / "tools" / "simcluster" / "kq-simcluster";

using base::testing::Slurp;

inline fs::path TempDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
  return fs::path(mkdtemp(tmpl.data()));
}

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string location;
  std::string headers;  // the raw header lines of the answer
  std::string error;    // transport failure
};

// A browser stand-in: one libcurl handle with its cookie jar, redirects not
// followed, every exchange bounded by `timeout`. Without its jar
// (`cookie_jar` false) it sends only the Cookie fields a request names: the
// jar of this libcurl garbles the Cookie field of a request whose line is
// tens of KiB long ("Cookie: Cookie: …" or an empty one), so a test that
// sends such lines signed in takes the jar's field (CookieHeader) and sends
// it from a browser without one.
class Browser {
 public:
  explicit Browser(std::string base, long timeout_seconds = 30, bool cookie_jar = true)
      : base_(std::move(base)), timeout_(timeout_seconds) {
    h_ = curl_easy_init();
    if (cookie_jar) curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  }
  ~Browser() { curl_easy_cleanup(h_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Later requests leave from the loopback address `source` (a simulated
  // node's, say); empty: from the address the system chooses.
  void set_source(std::string source) { source_ = std::move(source); }
  // Whether later requests carry the header the console's browser client
  // sends with each of its calls (on by default); off, requests are as
  // another site's link, image or form makes a browser send them.
  void set_console_client(bool on) { console_client_ = on; }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& content_type = "", const std::vector<std::string>& extra_headers = {}) {
    Reply r;
    const std::string url = path.starts_with("http") ? path : base_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_INTERFACE, source_.empty() ? nullptr : ("host!" + source_).c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_HTTPGET, method == "GET" ? 1L : 0L);
    if (method != "GET" && method != "HEAD") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, timeout_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    if (console_client_) headers = curl_slist_append(headers, "X-Console-Client: 1");
    for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(h_);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
      char* v = nullptr;
      curl_easy_getinfo(h_, CURLINFO_CONTENT_TYPE, &v);
      if (v) r.content_type = v;
      v = nullptr;
      curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &v);
      if (v) r.location = v;
    } else {
      r.error = curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    return r;
  }
  Reply Get(const std::string& path, const std::string& content_type = "") { return Do("GET", path, "", content_type); }
  Reply PostJSON(const std::string& path, const std::string& body) { return Do("POST", path, body, "application/json"); }
  Reply PostForm(const std::string& path, const std::string& body) {
    return Do("POST", path, body, "application/x-www-form-urlencoded");
  }
  const std::string& base() const { return base_; }
  // The Cookie field this browser sends with a request to its console
  // ("Cookie: name=value; …"); empty when its jar holds nothing.
  std::string CookieHeader() {
    curl_slist* list = nullptr;
    curl_easy_getinfo(h_, CURLINFO_COOKIELIST, &list);
    std::string out;
    // Each entry is a Netscape cookie-file line: the name and the value are
    // its last two tab-separated fields.
    for (curl_slist* e = list; e != nullptr; e = e->next) {
      std::string line(e->data);
      const std::size_t value_at = line.rfind('\t');
      const std::size_t name_at = value_at == std::string::npos ? value_at : line.rfind('\t', value_at - 1);
      if (name_at == std::string::npos) continue;
      out += (out.empty() ? "Cookie: " : "; ") + line.substr(name_at + 1, value_at - name_at - 1) + "=" +
             line.substr(value_at + 1);
    }
    curl_slist_free_all(list);
    return out;
  }

 private:
  std::string base_;
  long timeout_;
  std::string source_;
  bool console_client_ = true;
  CURL* h_ = nullptr;
};

// A TCP port that was free on every address a moment ago. The console
// listens on all of them (IPv6 and IPv4 at once), so a port merely free on
// 127.0.0.1 may still be bound on another loopback address (a simulated
// node's, say). Without IPv6, a port free on 127.0.0.1.
inline int FreeServerPort() {
  const int port = base::FreePort(true);
  return port > 0 ? port : base::FreeLoopbackPort();
}

// The session cookie ("name=value") that a sign-in reply sets; empty when
// it sets none.
inline std::string SessionCookie(const Reply& r) {
  const std::size_t at = r.headers.find("_reverb_session=");
  if (at == std::string::npos) return {};
  return r.headers.substr(at, r.headers.find_first_of(";\r\n", at) - at);
}

// The request header line that carries that cookie ("Cookie: name=value");
// empty when the reply sets none.
inline std::string SessionCookieHeader(const Reply& r) {
  const std::string cookie = SessionCookie(r);
  return cookie.empty() ? cookie : "Cookie: " + cookie;
}

// How many free ports a test's own server (the console, a store server)
// tries before it gives up: a port that was free may be taken by another
// test's server before this one binds it.
inline constexpr int kStartTries = 5;

// The built console: `migrate` then `server` with a configuration of its
// own (store `db_url`, a free port, the shared secret, the given [[meta]]
// clusters), run in a temporary folder. Ready when it answers HTTP.
class Console {
 public:
  struct Options {
    std::string db_url;  // empty: SQLite in the work folder
    std::string secret = "e2e shared secret";
    std::vector<std::vector<std::string>> meta;  // configured clusters' meta addresses
    std::string url;  // the configured public URL; empty: the console's own address
    // With `url` empty: the host name of the configured URL, with the
    // console's port (a browser must resolve it to 127.0.0.1); empty: 127.0.0.1.
    std::string url_host;
    Env env;
    std::string extra_toml;  // appended to the configuration (tables of settings)
    std::string top_toml;    // top-level keys, written before the first table
    std::string statement_timeout;  // [database] statement-timeout; empty: not set
  };

  explicit Console(Options o)
      : o_(std::move(o)), dir_(TempDir("kq-e2e")), port_(FreeServerPort()), own_url_(o_.url.empty()) {
    if (o_.db_url.empty()) o_.db_url = "sqlite3://" + (dir_ / "console.db").string();
    writeConfig();
  }
  ~Console() {
    server_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Migrates and starts the server; true once it answers.
  bool Start() {
    {
      Process migrate(kConsole, {"migrate", "-c", "console.toml"}, dir_, env(), dir_, "migrate");
      if (migrate.Wait() != 0) {
        ADD_FAILURE() << "migrate failed: " << migrate.Err();
        return false;
      }
    }
    for (int tries = 1;; ++tries) {
      server_ = std::make_unique<Process>(kConsole, std::vector<std::string>{"server", "-c", "console.toml"}, dir_,
                                          env(), dir_, "server");
      bool exited = false;
      const bool up = Up(exited);
      // The port was free when it was chosen; another process may have taken
      // it since (another test's server, say). Before the first start, when
      // no one knows the console's address yet, it moves.
      if (exited && !started_ && tries < kStartTries && server_->Err().find("Address already in use") != std::string::npos) {
        port_ = FreeServerPort();
        writeConfig();
        continue;
      }
      started_ = true;
      return Report(up, exited);
    }
  }
  // Waits until the server answers HTTP (or has exited).
  bool WaitAnswering() {
    bool exited = false;
    const bool up = Up(exited);
    return Report(up, exited);
  }
  void Stop() { server_.reset(); }
  bool Running() { return server_ && !server_->Exited(); }
  std::string Log() const { return server_ ? server_->Out() + server_->Err() : std::string(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The configured public URL.
  const std::string& public_url() const { return o_.url; }
  int port() const { return port_; }
  // The server's process ID (0 when it does not run).
  pid_t pid() const { return server_ ? server_->pid() : 0; }
  const fs::path& dir() const { return dir_; }

 private:
  static bool HasFailure() { return ::testing::Test::HasFailure(); }
  void writeConfig() {
    if (own_url_) o_.url = "http://" + (o_.url_host.empty() ? "127.0.0.1" : o_.url_host) + ":" + std::to_string(port_);
    std::string t = "url = \"" + o_.url + "\"\nhostname = \"127.0.0.1\"\nport = \"" +
                    std::to_string(port_) + "\"\n" + o_.top_toml + "\n[kestrodb]\nshared-secret = \"" + o_.secret +
                    "\"\n\n[smtp]\nhost = \"127.0.0.1\"\nport = \"1\"\nusername = \"\"\npassword = \"\"\n"
                    "from_email = \"quillomere@localhost\"\n\n[database]\nurl = \"" + o_.db_url + "\"\n";
    if (!o_.statement_timeout.empty()) t += "statement-timeout = \"" + o_.statement_timeout + "\"\n";
    for (const auto& urls : o_.meta) {
      t += "\n[[meta]]\nurls = [";
      for (std::size_t i = 0; i < urls.size(); ++i) t += (i ? ", \"" : "\"") + urls[i] + "\"";
      t += "]\nuse-tls = false\n";
    }
    t += "\n" + o_.extra_toml;
    std::ofstream(dir_ / "console.toml") << t;
  }
  // Waits until the server answers HTTP or has exited (`exited`).
  bool Up(bool& exited) {
    Browser b(url(), 2);
    return Eventually([&] {
      exited = server_->Exited();
      return exited || b.Get("/api/v1/jobs").status == 200;
    });
  }
  bool Report(bool up, bool exited) {
    if (exited) ADD_FAILURE() << "the console exited: " << server_->Err();
    if (!up) ADD_FAILURE() << "the console never answered";
    return up && !exited;
  }
  Env env() const {
    Env e = o_.env;
    e.emplace("HOME", dir_.string());
    e.emplace("TMPDIR", dir_.string());
    return e;
  }

  Options o_;
  fs::path dir_;
  int port_;
  bool own_url_;          // the configured URL is the console's own address
  bool started_ = false;  // the server was started once: its address is known
  std::unique_ptr<Process> server_;
};

// True when every thread of the process `pid` is stopped by a signal.
inline bool Stopped(pid_t pid) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = Slurp(t.path() / "stat");
    const std::size_t name_end = stat.rfind(')');  // the state follows the command name
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'T') return false;
  }
  return !ec;
}

// Sends `sig` to each process; after SIGSTOP, waits until they have all
// stopped (a signal is delivered after kill returns, and a server may answer
// meanwhile).
inline bool SignalAll(const std::vector<pid_t>& pids, int sig) {
  bool ok = !pids.empty();
  for (pid_t p : pids) ok = ::kill(p, sig) == 0 && ok;
  if (ok && sig == SIGSTOP) ok = Eventually([&] { return std::all_of(pids.begin(), pids.end(), Stopped); });
  return ok;
}

// The end of a tool's output (its last `bytes`), for a failure message.
inline std::string Tail(const std::string& out, std::size_t bytes = 2000) {
  return out.size() <= bytes ? out : "..." + out.substr(out.size() - bytes);
}

// A PostgreSQL server of the test's own on a free loopback port, which the
// test may stop and start again under a running console. Runs as the
// postgres account when the test runs as root (initdb refuses root).
class PostgresServer {
 public:
  PostgresServer() : dir_(TempDir("kq-e2e-pg")), port_(base::FreeLoopbackPort()) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql")) bin_ = std::max(bin_, e.path() / "bin");
    as_ = getuid() == 0 ? "runuser -u postgres -- env --chdir=/ " : "";
    if (getuid() == 0) Run("chown postgres:postgres " + dir_.string());
    if (!Run(as_ + (bin_ / "initdb").string() + " -D " + data() + " -U postgres -A trust --no-sync >" +
             (dir_ / "initdb.log").string() + " 2>&1")) {
      why_ = "initdb failed: " + Tail(Slurp(dir_ / "initdb.log"));
      return;
    }
    // The free port may be taken meanwhile by another test's server: then
    // another one.
    bool started = Start();
    for (int tries = 1; !started && tries < kStartTries; tries++) {
      port_ = base::FreeLoopbackPort();
      started = Start();
    }
    ok_ = started && Run(as_ + (bin_ / "psql").string() + " -h 127.0.0.1 -p " + std::to_string(port_) +
                         " -U postgres -qc 'CREATE DATABASE kq_e2e' >/dev/null");
    if (!ok_) why_ = (started ? "the database could not be created; " : "the server did not start; ") +
                     std::string("its log: ") + Tail(Slurp(data() + "/server.log"));
  }
  ~PostgresServer() {
    Stop();
    fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  // Why the server is not ok: what its tools and its log said.
  const std::string& why() const { return why_; }
  bool Start() {
    return Run(as_ + (bin_ / "pg_ctl").string() + " -D " + data() + " -w -l " + data() + "/server.log -o \"-c " +
               "listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.string() +
               " -c fsync=off\" start >/dev/null");
  }
  bool Stop() { return Run(as_ + (bin_ / "pg_ctl").string() + " -D " + data() + " -m fast -w stop >/dev/null 2>&1"); }
  // Pauses (SIGSTOP) or resumes (SIGCONT) the server and every process it
  // started: it keeps accepting connections and answers nothing meanwhile.
  bool Signal(int sig) {
    std::ifstream pidfile(data() + "/postmaster.pid");
    pid_t pid = 0;
    if (!(pidfile >> pid) || pid <= 0) return false;
    // The postmaster first, so that it forks no process the list below misses.
    if (!SignalAll({pid}, sig)) return false;
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c = 0; list >> c;) children.push_back(c);
    return children.empty() || SignalAll(children, sig);
  }
  std::string URL() const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/kq_e2e?sslmode=disable";
  }
  // Runs the SQL statements of `file` in the console's database with psql,
  // as the server's administrator; true when every one succeeded.
  bool RunSQL(const fs::path& file) const {
    return Run(Client() + " <" + file.string() + " >/dev/null");
  }
  // The shell command of psql in the console's database, as the server's
  // administrator, reading statements from its standard input.
  std::string Client() const {
    return as_ + (bin_ / "psql").string() + " -h 127.0.0.1 -p " + std::to_string(port_) +
           " -U postgres -d kq_e2e -q -v ON_ERROR_STOP=1";
  }

 private:
  static bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  std::string data() const { return (dir_ / "data").string(); }

  fs::path dir_;
  int port_;
  fs::path bin_;
  std::string as_;
  bool ok_ = false;
  std::string why_;
};

// A MariaDB server of the test's own on a free loopback port, with a
// database "kq_e2e" and an account for the console. Runs as the mysql
// account when the test runs as root.
class MariaDBServer {
 public:
  MariaDBServer() : dir_(TempDir("kq-e2e-my")), port_(base::FreeLoopbackPort()) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const bool root = getuid() == 0;
    // A folder of its own for temporary tables: a MariaDB server starting
    // removes every temporary table it finds in its folder, and another
    // test's server may be writing its own there meanwhile.
    fs::create_directory(tmp());
    if (root) Run("chown mysql:mysql " + dir_.string() + " " + tmp());
    if (!Run(std::string("mariadb-install-db --no-defaults") + (root ? " --user=mysql" : "") + " --datadir=" +
             data() + " --tmpdir=" + tmp() + " --auth-root-authentication-method=normal --skip-test-db >" + (dir_ / "install.log").string() +
             " 2>&1")) {
      why_ = "mariadb-install-db failed: " + Tail(Slurp(dir_ / "install.log"));
      return;
    }
    // The free port may be taken meanwhile by another test's server (the
    // server then ends at once): then another one.
    bool started = Start(root);
    for (int tries = 1; !started && tries < kStartTries; tries++) {
      port_ = base::FreeLoopbackPort();
      started = Start(root);
    }
    const std::string client = " --no-defaults --socket=" + socket() + " -uroot";
    const std::string created = (dir_ / "create.log").string();
    ok_ = started && Run("mariadb" + client +
                         " -e \"CREATE DATABASE kq_e2e; CREATE USER 'kq'@'127.0.0.1' IDENTIFIED BY 'kq'; "
                         "GRANT ALL ON kq_e2e.* TO 'kq'@'127.0.0.1';\" >" + created + " 2>&1");
    if (!ok_)
      why_ = started ? "the database could not be created: " + Tail(Slurp(created))
                     : "the server did not start on " + std::to_string(kStartTries) +
                           " ports; the last one's output: " + Tail(server_ ? server_->Err() : std::string());
  }
  ~MariaDBServer() {
    server_.reset();
    fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  // Why the server is not ok: what its tools and its output said.
  const std::string& why() const { return why_; }
  // Pauses (SIGSTOP) or resumes (SIGCONT) the server: it keeps accepting
  // connections and answers nothing meanwhile.
  bool Signal(int sig) { return server_ && server_->pid() > 0 && SignalAll({server_->pid()}, sig); }
  std::string URL() const { return "mysql://kq:kq@127.0.0.1:" + std::to_string(port_) + "/kq_e2e"; }
  // Runs the SQL statements of `file` in the console's database with the
  // mariadb client, as the server's administrator; true when every one
  // succeeded.
  bool RunSQL(const fs::path& file) const { return Run(Client() + " <" + file.string() + " >/dev/null"); }
  // The shell command of the mariadb client in the console's database, as
  // the server's administrator, reading statements from its standard input.
  std::string Client() const { return "mariadb --no-defaults --socket=" + socket() + " -uroot kq_e2e"; }

 private:
  static bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  std::string data() const { return (dir_ / "data").string(); }
  std::string socket() const { return (dir_ / "my.sock").string(); }
  std::string tmp() const { return (dir_ / "tmp").string(); }

  // Starts the server on port_; true once it answers on its socket.
  bool Start(bool root) {
    server_.reset();
    std::vector<std::string> args = {"--no-defaults"};
    if (root) args.push_back("--user=mysql");
    for (const std::string& a : {"--datadir=" + data(), "--tmpdir=" + tmp(), std::string("--bind-address=127.0.0.1"),
                                 "--port=" + std::to_string(port_), "--socket=" + socket(),
                                 "--pid-file=" + (dir_ / "my.pid").string(), std::string("--skip-name-resolve"),
                                 std::string("--innodb-flush-log-at-trx-commit=0")})
      args.push_back(a);
    server_ = std::make_unique<Process>("/usr/sbin/mariadbd", args, dir_, Env{}, dir_, "mariadbd");
    const std::string client = " --no-defaults --socket=" + socket() + " -uroot";
    return Eventually([&] { return server_->Exited() || Run("mariadb-admin" + client + " ping >/dev/null 2>&1"); }) &&
           !server_->Exited();
  }

  fs::path dir_;
  int port_;
  std::unique_ptr<Process> server_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace e2e
