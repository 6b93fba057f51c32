#include "models/session_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.h"
#include "models/call_deadline.h"
#include "models/connect_string.h"
#include "models/store_errors.h"
#include "models/store_internal.h"

namespace models::internal {

namespace {

// Held for the whole of every sqlite3 transaction in the process. Not a
// mutex, so that a transaction may end on another thread than the one that
// began it; waiters sleep until it is free (std::binary_semaphore would spin
// and yield first, costing every waiting request a processor meanwhile).
class Gate {
 public:
  void acquire() {
    std::unique_lock<std::mutex> l(mu_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};
Gate g_sqlite_lock;

// A driver's multi-line message as one log line: line breaks and the blanks
// around them become one blank.
std::string OneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      gap = true;
      continue;
    }
    if (gap) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      if (!out.empty()) out += ' ';
      gap = false;
      if (c == ' ') continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

SessionPool::SessionPool(Dialect d, std::string connect, int pool) : dialect_(d), connect_(std::move(connect)) {
  if (d == Dialect::kSQLite) sqlite_path_ = SQLitePath(connect_);
  servers_.max = pool > 0 ? pool : 4;
}

const soci::backend_factory& SessionPool::Factory() const {
  switch (dialect_) {
    case Dialect::kSQLite:
      return SQLiteFactory();
    case Dialect::kPostgres:
      return PostgresFactory();
    case Dialect::kMySQL:
      break;
  }
  return MySQLFactory();
}

base::Result<std::unique_ptr<Session>> SessionPool::NewSession() {
  if (dialect_ == Dialect::kSQLite && !sqlite_path_.empty()) {
    // SQLite would create a missing file with the umask's mode (0644 as a
    // rule); create it for the owner alone first. Its journal files follow
    // the file's mode.
    int fd = ::open(sqlite_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto s = std::make_unique<Session>();
  base::Error err = base::Capture([&] {
    s->sql = std::make_unique<soci::session>(Factory(), connect_);
    if (dialect_ == Dialect::kMySQL) {
      // Store times are UTC; keep the session from converting them.
      *s->sql << "SET time_zone = '+00:00'";
      *s->sql << "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION'";
    } else if (dialect_ == Dialect::kPostgres) {
      *s->sql << "SET TIME ZONE 'UTC'";
    }
  });
  if (err)
    return base::Fail(
        base::Error::WithCause(fmt::format("{}: connect: {}", DialectName(dialect_), OneLine(err.Text())), kErrStore));
  return s;
}

base::Result<Session*> SessionPool::Acquire() {
  if (dialect_ == Dialect::kSQLite) {
    g_sqlite_lock.acquire();
    std::lock_guard<std::mutex> l(mu_);
    if (!sqlite_) {
      auto s = NewSession();
      if (!s) {
        g_sqlite_lock.release();
        return base::Fail(s.error());
      }
      sqlite_ = std::move(*s);
    }
    return sqlite_.get();
  }
  return Take(servers_);
}

void SessionPool::Release(Session* s, bool broken) {
  if (dialect_ == Dialect::kSQLite) {
    broken = broken || s->broken;
    if (broken) {
      std::lock_guard<std::mutex> l(mu_);
      sqlite_.reset();
    }
    g_sqlite_lock.release();
    return;
  }
  Give(servers_, s, broken);
}

void SessionPool::ReleaseForRead(Session* s, bool broken) {
  if (HasReaders()) {
    Give(readers_, s, broken);
  } else {
    Release(s, broken);
  }
}

void SessionPool::UseReaders(Session& s) {
  if (dialect_ != Dialect::kSQLite || sqlite_path_.empty()) return;
  std::string mode;
  base::Error err = base::Capture([&] { *s.sql << "PRAGMA journal_mode=WAL", soci::into(mode); });
  if (!err && base::EqualFoldAscii(mode, "wal")) readers_.max = kReadSessions;
}

base::Result<Session*> SessionPool::Take(Pool& pool) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!pool.idle.empty()) {
      Session* s = pool.idle.back().release();
      pool.idle.pop_back();
      return s;
    }
    if (pool.total < pool.max) {
      ++pool.total;
      l.unlock();
      auto s = NewSession();
      if (!s) {
        l.lock();
        --pool.total;
        pool.cv.notify_one();
        return base::Fail(s.error());
      }
      return s->release();
    }
    pool.cv.wait(l);
  }
}

void SessionPool::Give(Pool& pool, Session* s, bool broken) {
  std::lock_guard<std::mutex> l(mu_);
  if (broken || s->broken) {
    delete s;
    --pool.total;
  } else {
    pool.idle.emplace_back(s);
  }
  pool.cv.notify_one();
}

base::Result<Session*> SessionPool::AcquireAndBegin() {
  auto s = Acquire();
  if (!s) return base::Fail(s.error());
  bool cut = false;
  base::Error err;
  {
    CallDeadline deadline(dialect_, **s);
    err = base::Capture([&] { (*s)->sql->begin(); });
    cut = deadline.Passed();
  }
  if (err && dialect_ != Dialect::kSQLite && !cut) {
    // A pooled connection may have been dropped by the server: reconnect once.
    err = (*s)->Reconnect();
    if (!err) {
      CallDeadline deadline(dialect_, **s);
      err = base::Capture([&] { (*s)->sql->begin(); });
      cut = deadline.Passed();
    }
  }
  if (cut) err = StoreTimeout(dialect_);
  if (err) {
    Release(*s, true);
    return base::Fail(base::Error::WithCause("begin transaction: " + err.Text(), kErrStore));
  }
  return *s;
}

}  // namespace models::internal
