// Hands out store sessions to transactions: the single sqlite3 session under
// the process-wide lock (and, for reads on their own, a pooled read session
// of a sqlite3 file in write-ahead-log mode), or a pooled server session
// (postgres, mysql). A Connection holds one pool, shared with the
// transactions it opened.
//
// Private to the store layer.
//
// Thread safety: every member may be called from any thread at once; a
// session taken belongs to the caller until given back.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/dialect.h"
#include "models/session.h"

namespace models::internal {

class SessionPool {
 public:
  // `connect`: the driver's connect string; `pool`: server sessions kept
  // (0: 4).
  SessionPool(Dialect d, std::string connect, int pool);

  // Read sessions of a sqlite3 file store in write-ahead-log mode: up to 32
  // reads at once (the web server's default number of threads on up to
  // eight processors); more wait for a session.
  static constexpr int kReadSessions = 32;

  Dialect dialect() const { return dialect_; }

  // Takes a session for one transaction; with sqlite3 waits for the
  // process-wide lock, held until Release.
  base::Result<Session*> Acquire();
  // Returns a session; a broken one (`broken`, or marked so on the session)
  // is closed and its slot freed.
  void Release(Session* s, bool broken);

  // Whether statements that only read may run on sessions of their own,
  // outside the process-wide lock: a sqlite3 file in write-ahead-log mode,
  // where readers and the one writer do not wait for each other.
  bool HasReaders() const { return readers_.max > 0; }
  // Takes a session for one statement that only reads, in its own
  // transaction. With HasReaders() one of the read sessions, otherwise the
  // session of Acquire().
  base::Result<Session*> AcquireForRead() { return HasReaders() ? Take(readers_) : Acquire(); }
  void ReleaseForRead(Session* s, bool broken);

  // Puts a sqlite3 file store in write-ahead-log mode (the file keeps the
  // mode) and, when the file takes it, opens reads to sessions of their own.
  // Called once, on the session of Acquire(), before the pool is shared. An
  // in-memory database and a file that keeps its rollback journal (another
  // process holding it, a file system without shared memory) stay with the
  // one session.
  void UseReaders(Session& s);

  // Takes a session and begins a transaction on it (a server session the
  // server dropped is reconnected once).
  base::Result<Session*> AcquireAndBegin();

 private:
  // A pool of sessions: at most `max` open, the idle ones kept.
  struct Pool {
    int max = 0;
    int total = 0;
    std::vector<std::unique_ptr<Session>> idle;
    std::condition_variable cv;
  };

  const soci::backend_factory& Factory() const;
  base::Result<std::unique_ptr<Session>> NewSession();
  // Takes an idle session of the pool, opens one while the pool has room,
  // or waits for one to come back.
  base::Result<Session*> Take(Pool& pool);
  // Returns a session to its pool; a broken one (`broken`, or marked so on
  // the session) is closed and its slot freed.
  void Give(Pool& pool, Session* s, bool broken);

  const Dialect dialect_;
  const std::string connect_;
  std::string sqlite_path_;
  std::mutex mu_;
  std::unique_ptr<Session> sqlite_;
  Pool servers_;  // server dialects
  Pool readers_;  // sqlite3 in write-ahead-log mode: sessions that only read
};

}  // namespace models::internal
