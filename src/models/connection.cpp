/*
 * Turns connection details into a pool of sessions and runs transactions on it. Open fills in the
 * details, has them written as a connect string and passes that to OpenConnectString, which takes
 * one session as a trial before handing out the Connection. Transaction wraps Begin, the caller's
 * function and the final commit or rollback. CreateDatabase builds on the same calls, through a
 * short-lived connection of its own.
 */
#include "models/connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "models/conflict.h"
#include "models/connect_string.h"
#include "models/quote_ident.h"
#include "models/session_pool.h"
#include "models/store_internal.h"
#include "models/store_url.h"
#include "models/tx_impl.h"

namespace models {

std::shared_ptr<Connection> DB;

Connection::Connection(std::shared_ptr<internal::SessionPool> pool) : pool_(std::move(pool)) {}
Connection::~Connection() = default;

Dialect Connection::dialect() const { return pool_->dialect(); }

base::Result<std::shared_ptr<Connection>> Connection::OpenConnectString(Dialect dialect,
                                                                         std::string connect,
                                                                         int pool) {
  auto sessions = std::make_shared<internal::SessionPool>(dialect, std::move(connect), pool);
  // Check that the store can be reached now rather than at the first request.
  auto s = sessions->Acquire();
  if (!s) return base::Fail(s.error());
  sessions->UseReaders(**s);
  sessions->Release(*s, false);
  return std::shared_ptr<Connection>(new Connection(std::move(sessions)));
}

base::Result<std::shared_ptr<Connection>> Connection::Open(const ConnectionDetails& in) {
  ConnectionDetails details = in;
  if (!details.url.empty()) {
    auto parsed = ParseStoreURL(details.url);
    if (!parsed) return base::Fail(parsed.error());
    // emplace keeps a key that is already there, so an option in the URL wins over the same one in
    // the details: sslmode=require in the URL beats sslmode=disable beside it.
    for (const auto& [k, v] : details.options) parsed->options.emplace(k, v);
    // The parsed URL replaces the details as a whole, so the caller's pool size has to be carried
    // over first.
    parsed->pool = details.pool;
    details = *parsed;
  }
  auto dialect = ParseDialect(details.dialect);
  if (!dialect) return base::Fail(dialect.error());
  if (*dialect != Dialect::kSQLite && details.port.empty())
    details.port = *dialect == Dialect::kMySQL ? "3306" : "5432";
  auto connect = internal::ConnectString(*dialect, details);
  if (!connect) return base::Fail(connect.error());
  return OpenConnectString(*dialect, *connect, details.pool);
}

base::Result<std::shared_ptr<Connection>> Connection::OpenURL(std::string_view url) {
  ConnectionDetails d;
  d.url = std::string(url);
  return Open(d);
}

base::Result<std::unique_ptr<Tx>> Connection::Begin(TxScope scope) {
  auto impl = std::make_unique<TxImpl>(pool_, scope == TxScope::kFromFirstWrite);
  // A failed begin leaves the transaction without a session: dropping it
  // gives nothing back.
  if (scope == TxScope::kWhole)
    if (base::Error err = impl->Resume()) return base::Fail(err);
  return std::unique_ptr<Tx>(new Tx(std::move(impl)));
}

base::Error Connection::Transaction(const std::function<base::Error(Tx&)>& fn, TxScope scope, TxEnding* ending) {
  auto tx = Begin(scope);
  // A failed begin returns before `ending` is written, so the caller's values there stay as they
  // were.
  if (!tx) return tx.error();
  // Capture turns an exception thrown by fn into an error, so the rollback below is reached in
  // that case too.
  base::Error err = base::Capture([&] { return fn(**tx); });
  if (ending != nullptr) {
    ending->conflict = (*tx)->impl_->conflict_;
    ending->suspended = (*tx)->impl_->suspended_;
  }
  if (err) {
    // The caller needs fn's error; a failed rollback marks the session broken.
    if ((*tx)->open()) (void)(*tx)->Rollback();
    return err;
  }
  // fn may have ended the transaction itself; with no error from it, that counts as success and
  // nothing is committed here.
  if (!(*tx)->open()) return base::Error();
  return (*tx)->Commit();
}

base::Error CreateDatabase(const ConnectionDetails& in) {
  ConnectionDetails d = in;
  if (!d.url.empty()) {
    auto parsed = ParseStoreURL(d.url);
    if (!parsed) return parsed.error();
    d = *parsed;
  }
  auto dialect = ParseDialect(d.dialect);
  if (!dialect) return dialect.error();
  if (*dialect == Dialect::kSQLite) {
    // The store holds password hashes and live reset tokens: folders made for
    // it are the owner's alone (0700), and so is the file (see NewSession).
    std::filesystem::path made;
    // Makes the folders from the top down: for /a/b/q.db it tries "/", "/a" and "/a/b". One that
    // exists is passed over and keeps its mode; a bare file name has no parent, so the loop does
    // nothing.
    for (const auto& part : std::filesystem::path(d.database).parent_path()) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Error::New(fmt::format("sqlite3: creating {}: {}", made.string(), std::strerror(errno)));
    }
    auto db = Connection::Open(d);  // opening creates the file
    return db ? base::Error() : db.error();
  }
  // An identifier cannot be bound as an argument, so the name goes into the statement text in
  // quoted form; a name QuoteIdent refuses ends the call before any connection is opened.
  auto name = QuoteIdent(*dialect, d.database);
  if (!name) return name.error();
  ConnectionDetails server = d;
  // Open would parse a URL left here again and go back to the database that may not exist yet.
  server.url.clear();
  server.pool = 1;
  // A PostgreSQL session needs some existing database to connect to; for MySQL the empty name
  // leaves "db" out of the connect string.
  server.database = *dialect == Dialect::kPostgres ? "postgres" : "";
  auto db = Connection::Open(server);
  if (!db) return db.error();
  if (*dialect == Dialect::kMySQL) {
    return (*db)->Transaction([&](Tx& tx) {
      return tx.Exec("CREATE DATABASE IF NOT EXISTS " + *name + " DEFAULT CHARACTER SET utf8mb4");
    });
  }
  // PostgreSQL cannot create a database inside a transaction block, and has
  // no IF NOT EXISTS: look first, then create outside the transaction.
  bool exists = false;
  base::Error err = (*db)->Transaction([&](Tx& tx) -> base::Error {
    // The plain name is bound here, not the quoted one, because the catalogue holds names without
    // quotes.
    auto rows = tx.Query("SELECT 1 FROM pg_database WHERE datname = ?", {d.database}, 1);
    if (!rows) return rows.error();
    exists = !rows->empty();
    return {};
  });
  if (err || exists) return err;
  return (*db)->ExecOutsideTransaction("CREATE DATABASE " + *name);
}

base::Error Connection::ExecOutsideTransaction(const std::string& sql) {
  auto s = pool_->Acquire();
  if (!s) return s.error();
  base::Error err;
  try {
    *(*s)->sql << sql;
  } catch (const std::exception& e) {
    err = internal::StoreError(pool_->dialect(), e);
  }
  // Reached after a failed statement as well, since the exception was caught above; otherwise the
  // pool would not get its session back.
  pool_->Release(*s, false);
  return err;
}

}  // namespace models
