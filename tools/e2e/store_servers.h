// The store servers an end-to-end test may run the console on: one of the
// test's own for each dialect (never the suite's shared one, which other
// tests use meanwhile and which a test may pause).
//
// Thread safety: plain values for the test thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {

struct StoreServer {
  std::string url;                  // the console's [database] url
  std::function<bool(int)> signal;  // sends a signal to the server's processes
  std::shared_ptr<void> keep;       // the server; stopped when the last copy goes
  std::function<bool(const fs::path&)> run_sql;  // runs a file of SQL with the server's own client
  std::string client;               // the shell command of that client, reading its standard input
  std::string why;                  // url empty: why it did not start
};

inline StoreServer NotStarted(std::string why) {
  StoreServer s;
  s.why = std::move(why);
  return s;
}

struct StoreKind {
  const char* name;
  const char* installed;               // a path that exists when the server is installed
  std::function<StoreServer()> start;  // url empty: it did not start
};

// Connecting gives up after 2 s, so that a test with a paused server does
// not wait out the default.
inline const StoreKind kStoreKinds[] = {
    {"postgres", "/usr/lib/postgresql",
     [] {
       auto pg = std::make_shared<PostgresServer>();
       if (!pg->ok()) return NotStarted(pg->why());
       return StoreServer{pg->URL() + "&connect_timeout=2", [pg](int sig) { return pg->Signal(sig); }, pg,
                          [pg](const fs::path& f) { return pg->RunSQL(f); }, pg->Client(), {}};
     }},
    {"mariadb", "/usr/sbin/mariadbd",
     [] {
       auto my = std::make_shared<MariaDBServer>();
       if (!my->ok()) return NotStarted(my->why());
       return StoreServer{my->URL() + "?connect_timeout=2", [my](int sig) { return my->Signal(sig); }, my,
                          [my](const fs::path& f) { return my->RunSQL(f); }, my->Client(), {}};
     }},
};

inline void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.name; }

// A store to run the console on; no kind: SQLite in the console's folder.
struct StoreChoice {
  const char* name;
  const StoreKind* kind;
};

inline void PrintTo(const StoreChoice& s, std::ostream* os) { *os << s.name; }

// SQLite, PostgreSQL and MariaDB, for tests that run on every store.
inline const StoreChoice kEveryStore[] = {{"sqlite", nullptr}, {"postgres", &kStoreKinds[0]}, {"mariadb", &kStoreKinds[1]}};

// Starts the server of store `s` into `server` and points `o` at it; SQLite
// needs none and leaves `o` as it is. The test is skipped when that server
// is not installed: callers follow it with `if (IsSkipped()) return;`.
inline void StartStore(const StoreChoice& s, StoreServer& server, Console::Options& o) {
  if (s.kind == nullptr) return;
  if (!fs::exists(s.kind->installed)) GTEST_SKIP() << s.name << " is not installed";
  server = s.kind->start();
  ASSERT_FALSE(server.url.empty()) << s.name << " did not start: " << server.why;
  o.db_url = server.url;
}

// Runs `sql` (statements ended by ';') in the store of `console`, which
// StartStore chose, with that store's own client as its administrator would:
// sqlite3 on the console's own file, else the server's client. True when
// every statement succeeded.
inline bool RunStoreSQL(const StoreServer& server, const Console& console, const std::string& sql) {
  const fs::path file = console.dir() / "store-script.sql";
  std::ofstream(file) << sql;
  if (server.run_sql) return server.run_sql(file);
  const std::string db = (console.dir() / "console.db").string();
  return std::system(("sqlite3 -bail " + db + " <" + file.string() + " >/dev/null").c_str()) == 0;
}

// A session of a store server's own client that keeps what its statements
// took (a table lock in a transaction, say) until it is closed: the
// statements go to the client's standard input, which runs each as it
// comes; closing the input ends the session, and the server lets go of
// whatever it held.
class HeldSession {
 public:
  explicit HeldSession(const StoreServer& server) : dir_(TempDir("kq-e2e-held")) {
    // The client may run as the server's own account, which writes the marks.
    fs::permissions(dir_, fs::perms::all);
    in_ = ::popen((server.client + " >" + (dir_ / "out").string() + " 2>&1").c_str(), "w");
  }
  ~HeldSession() {
    Close();
    fs::remove_all(dir_);
  }
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;

  // Sends `sql` and waits until the client has run it; false when it could
  // not be sent or the client never got past it.
  bool Run(const std::string& sql) {
    if (in_ == nullptr) return false;
    const fs::path mark = dir_ / ("ran-" + std::to_string(++runs_));
    const std::string text = sql + "\n\\! touch " + mark.string() + "\n";
    if (std::fputs(text.c_str(), in_) < 0 || std::fflush(in_) != 0) return false;
    return Eventually([&] { return fs::exists(mark); });
  }
  // Ends the session; what the client printed.
  std::string Close() {
    if (in_ != nullptr) {
      (void)::pclose(in_);
      in_ = nullptr;
    }
    return Slurp(dir_ / "out");
  }

 private:
  fs::path dir_;
  FILE* in_ = nullptr;
  int runs_ = 0;
};

}  // namespace e2e
