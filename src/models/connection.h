// The console store connection.
//
// A `Connection` opens store transactions on one database of one dialect:
// sqlite3 (a file in write-ahead-log mode: one session that writes, under a
// process-wide lock held per transaction, and up to 32 sessions for reads
// that run on their own; see TxScope), postgres or mysql (a small pool of
// server connections). `models::DB` is the process-wide
// connection that configuration loading sets once at start-up; code that runs
// outside a request (jobs, the cluster service) opens its own transactions on
// it, request handlers use the request's transaction.
//
// Thread safety: a Connection may be used from any thread at once; each
// transaction it hands out belongs to one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/dialect.h"
#include "models/tx.h"

namespace models {

// A named store connection as the store URL or the connection file gives it.
struct ConnectionDetails {
  std::string dialect{};   // "sqlite3", "postgres" or "mysql"
  std::string database{};  // file path (sqlite3) or database name
  std::string host{};
  std::string port{};
  std::string user{};
  std::string password{};
  std::string url{};  // when set, parsed into the fields above on open
  std::map<std::string, std::string> options{};
  int pool = 0;  // server dialects: connections kept; 0 picks the default
};

namespace internal {
class SessionPool;
}  // namespace internal

struct TxEnding;

class Connection {
 public:
  // Opens (and checks) a connection from its details.
  static base::Result<std::shared_ptr<Connection>> Open(const ConnectionDetails& details);
  static base::Result<std::shared_ptr<Connection>> OpenURL(std::string_view url);
  // Opens with a connect string in the driver's own "key=value" form, as the
  // test services export them.
  static base::Result<std::shared_ptr<Connection>> OpenConnectString(Dialect dialect,
                                                                     std::string connect,
                                                                     int pool = 0);
  ~Connection();

  Dialect dialect() const;

  // Opens a transaction; with sqlite3 and the whole scope, waits for the
  // process-wide store lock.
  base::Result<std::unique_ptr<Tx>> Begin(TxScope scope = TxScope::kWhole);

  // Runs fn inside a new transaction, committed when fn returns no error and
  // rolled back (returning fn's error) otherwise. A transaction that the
  // store ended in a conflict (conflict.h) is rolled back whatever fn
  // returned, and its commit fails with the conflict; `ending`, when given,
  // is told of the conflict and of a suspension.
  base::Error Transaction(const std::function<base::Error(Tx&)>& fn, TxScope scope = TxScope::kWhole,
                          TxEnding* ending = nullptr);

  // Runs one statement that may not run inside a transaction (such as
  // CREATE DATABASE on PostgreSQL). No arguments are bound.
  base::Error ExecOutsideTransaction(const std::string& sql);

 private:
  explicit Connection(std::shared_ptr<internal::SessionPool> pool);
  std::shared_ptr<internal::SessionPool> pool_;
};

// The process-wide store connection; set once at start-up, read-only after.
extern std::shared_ptr<Connection> DB;

// Creates the database the details name: the file (and its folder) for
// sqlite3, the database on the server otherwise. An existing database is no
// error.
base::Error CreateDatabase(const ConnectionDetails& details);

}  // namespace models
