// Store transactions.
//
// A `Tx` is one open transaction on the console store. Statements use "?"
// placeholders; every value is bound as a parameter, never pasted into the
// SQL text. Each statement is compiled once per store session and kept for
// the next run of the same text. The transaction records how long each store
// call took, so the request log can show the time spent in the store.
//
// With the sqlite3 dialect a process-wide lock is held from Begin until the
// transaction is committed or rolled back (see TxScope for the transactions
// that take it only at their first write), so store transactions of the
// whole process that hold it run one after another; a thread that holds a
// transaction must not open a second one on a sqlite3 store (it would wait
// for itself). A sqlite3 file store is kept in write-ahead-log mode, where
// reads on sessions of their own run beside the one that writes. The server
// dialects hold one pooled connection for the life of the transaction (for
// kFromFirstWrite, from its first write on).
//
// How the web layer uses it: the store-transaction middleware runs the rest
// of the chain inside `Connection::Transaction` (scope kFromFirstWrite for
// GET, HEAD and OPTIONS requests, kWhole for the others) and stores the
// `Tx*` in the request's context; the transaction is committed when
// the chain returned no error and rolled back otherwise, and the store time
// it gained is added to the request logger under "POP". A `Tx` destroyed
// while still open rolls back.
//
// Thread safety: a Tx belongs to one thread at a time; it is not safe to use
// the same Tx from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "models/dialect.h"
#include "models/store_errors.h"
#include "models/value.h"

namespace models {

// How much of a transaction holds the store: on sqlite3 the process-wide
// lock, on a server one of the pooled connections. Transactions run on the
// isolation level of the server (PostgreSQL: read committed, each statement
// sees what was committed before it; MySQL: repeatable read).
enum class TxScope {
  // From Begin to the end: every read and write of the transaction sees one
  // state of the store, and no other transaction of the process runs
  // meanwhile.
  kWhole,
  // Each read before the first write (a statement other than a single
  // SELECT) or Lock runs as a transaction of its own: on a sqlite3 file
  // store on one of its read sessions, without the lock (an in-memory store
  // takes the lock for that statement only); on a server on a pooled
  // connection taken for that statement only (one the server dropped is
  // replaced once, as for a begin). From the first write on, the lock or
  // connection is held until the transaction ends or is suspended; the
  // writes commit or roll back together and later reads see them. After a
  // Suspend, reads run on their own again. For work that mostly reads and
  // does much else between its reads, such as a request that changes
  // nothing and waits on a cluster: its reads see what was committed before
  // each of them, and it neither waits for a writer nor keeps the store
  // from other requests while it waits.
  kFromFirstWrite,
};

class TxImpl;

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Dialect dialect() const;

  // Runs a statement that returns no rows.
  base::Error Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs a statement whose rows have `columns` columns; every column is read
  // back as text (see Cell).
  base::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args,
                           std::size_t columns);
  // Runs an INSERT into `table` and returns the id the store assigned to the
  // new row (RETURNING id on PostgreSQL, the connection's last insert id on
  // the other dialects).
  base::Result<std::int64_t> Insert(std::string_view table, std::string_view sql,
                                    const std::vector<Value>& args);
  // Number of rows the last Exec changed (0 when unknown).
  std::int64_t RowsAffected() const;

  // Ends the transaction. Either call on an ended transaction fails.
  base::Error Commit();
  base::Error Rollback();
  bool open() const;

  // Commits what the transaction did so far and hands its store connection
  // back (with sqlite3: the process-wide lock), keeping the Tx open: the next
  // statement begins a new transaction on it. For a caller that must wait on
  // something slow, such as a peer on the network, without holding the store
  // meanwhile. A later Commit or Rollback covers only what came after.
  base::Error Suspend();

  // Takes the named lock, held until the transaction ends (commit, rollback
  // or Suspend), waiting while another transaction of any process on the
  // same store holds it. postgres: an advisory transaction lock; mysql: a
  // named lock released when the transaction ends; sqlite3: nothing more,
  // its transactions already run one at a time. On mysql a plain read may
  // still see a snapshot taken before the lock was granted: read what the
  // lock guards with a locking read ("LOCK IN SHARE MODE").
  base::Error Lock(std::string_view name);

  // Store times recorded so far: one entry per store call (begin, each
  // statement, commit or rollback), and their sum.
  const std::vector<base::Duration>& Durations() const;
  base::Duration Elapsed() const;

 private:
  friend class Connection;
  explicit Tx(std::unique_ptr<TxImpl> impl);
  std::unique_ptr<TxImpl> impl_;
};

// How many statements the transactions of this process were asked to run so
// far, begins and commits aside: a test or a benchmark counts a request's
// statements with it.
std::uint64_t StatementsRun();

}  // namespace models
