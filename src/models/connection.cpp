#include "models/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/duration.h"
#include "models/statement_watchdog.h"
#include "models/store_internal.h"

namespace models {

const base::Error kErrNoRows = base::Error::New("sql: no rows in result set");
const base::Error kErrStore = base::Error::New("store error");
const base::Error kErrUniqueViolation = base::Error::WithCause("unique constraint violated", kErrStore);
const base::Error kErrConstraintViolation = base::Error::WithCause("constraint violated", kErrStore);

std::shared_ptr<Connection> DB;

std::string_view DialectName(Dialect d) {
  switch (d) {
    case Dialect::kSQLite:
      return "sqlite3";
    case Dialect::kPostgres:
      return "postgres";
    case Dialect::kMySQL:
      return "mysql";
  }
  return "";
}

base::Result<Dialect> ParseDialect(std::string_view name) {
  if (name == "sqlite3") return Dialect::kSQLite;
  if (name == "postgres") return Dialect::kPostgres;
  if (name == "mysql") return Dialect::kMySQL;
  return base::Fail(fmt::format("unsupported dialect '{}'", name));
}

base::Result<std::string> QuoteIdent(Dialect d, std::string_view name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      ok = false;
  }
  if (!ok) return base::Fail(fmt::format("invalid identifier {:?}", std::string(name)));
  if (d == Dialect::kMySQL) return fmt::format("`{}`", name);
  return fmt::format("\"{}\"", name);
}

namespace internal {

base::Error StoreError(Dialect d, const std::exception& e) {
  auto* se = dynamic_cast<const soci::soci_error*>(&e);
  if (se == nullptr) return base::Error::WithCause(e.what(), kErrStore);
  ErrorClass c = ErrorClass::kOther;
  switch (d) {
    case Dialect::kSQLite:
      c = ClassifySQLite(*se);
      break;
    case Dialect::kPostgres:
      c = ClassifyPostgres(*se);
      break;
    case Dialect::kMySQL:
      c = ClassifyMySQL(*se);
      break;
  }
  std::string text = se->get_error_message();
  if (text.empty()) text = se->what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (c == ErrorClass::kUnique) return base::Error::WithCause(text, kErrUniqueViolation);
  if (c == ErrorClass::kConstraint) return base::Error::WithCause(text, kErrConstraintViolation);
  return base::Error::WithCause(text, kErrStore);
}

void FinishStatement(Dialect d, soci::statement& st) {
  if (d == Dialect::kSQLite) ResetSQLiteStatement(st);
}

std::string RewritePlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += fmt::format(":p{}", ++n);
    } else {
      out += c;
    }
  }
  return out;
}

bool IsPlainRead(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  sql.remove_prefix(i);
  if (sql.size() < 7 || !base::EqualFoldAscii(sql.substr(0, 6), "select")) return false;
  const char next = sql[6];
  if (!(next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '"' || next == '*')) return false;
  return sql.find(';') == std::string_view::npos;
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;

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

std::string QuoteLibpq(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The file of a sqlite3 connect string ('db="<path>" ...' as ConnectString
// writes it, or a bare path); empty for an in-memory database.
std::string SQLitePath(std::string_view connect) {
  std::string_view v = connect;
  if (v.starts_with("db=\"")) {
    v.remove_prefix(4);
    v = v.substr(0, v.find('"'));
  } else if (v.starts_with("db=")) {
    v.remove_prefix(3);
    v = v.substr(0, v.find(' '));
  } else if (v.find('=') != std::string_view::npos) {
    return {};
  }
  if (v.empty() || v == ":memory:" || v.starts_with("file:")) return {};
  return std::string(v);
}

// SOCI's own connect-string parser (sqlite3, mysql) takes 'quoted' values
// with backslash escapes.
std::string QuoteSoci(std::string_view v) { return QuoteLibpq(v); }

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

// Time limits that apply unless the store URL names its own (seconds, and
// milliseconds for tcp_user_timeout).
const std::pair<std::string, std::string> kPostgresTimeouts[] = {
    {"connect_timeout", "10"},     {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
    {"keepalives_count", "3"},     {"tcp_user_timeout", "60000"}};
const std::pair<std::string, std::string> kMySQLTimeouts[] = {
    {"connect_timeout", "10"}, {"read_timeout", "60"}, {"write_timeout", "60"}};

base::Result<std::string> ConnectString(Dialect d, const ConnectionDetails& c) {
  switch (d) {
    case Dialect::kSQLite: {
      if (c.database.empty()) return base::Fail("sqlite3: no database file named");
      // The driver's parser takes a double-quoted value without escapes.
      if (c.database.find('"') != std::string::npos)
        return base::Fail("sqlite3: a database path may not hold '\"'");
      std::string s = "db=\"" + c.database + "\" timeout=10";
      return s;
    }
    case Dialect::kPostgres: {
      std::string s;
      auto add = [&](std::string_view k, const std::string& v) {
        if (v.empty()) return;
        if (!s.empty()) s += ' ';
        s += fmt::format("{}={}", k, QuoteLibpq(v));
      };
      add("host", c.host);
      add("port", c.port);
      add("dbname", c.database);
      add("user", c.user);
      add("password", c.password);
      for (const auto& [k, v] : c.options) {
        // Only libpq's own keywords are passed on.
        static const char* kAllowed[] = {"sslmode",          "sslrootcert",      "sslcert",
                                         "sslkey",           "connect_timeout",  "application_name",
                                         "keepalives_idle",  "keepalives_interval", "keepalives_count",
                                         "tcp_user_timeout"};
        for (const char* a : kAllowed)
          if (k == a) add(k, v);
      }
      // A store host that accepts the connection and never answers must not
      // hang start-up or a request: the connection has a time limit, and a
      // peer that stops acknowledging what we send is given up on.
      for (const auto& [k, v] : kPostgresTimeouts)
        if (!c.options.contains(k)) add(k, v);
      return s;
    }
    case Dialect::kMySQL: {
      std::string s;
      auto add = [&](std::string_view k, const std::string& v) {
        if (v.empty()) return;
        if (!s.empty()) s += ' ';
        s += fmt::format("{}={}", k, QuoteSoci(v));
      };
      add("host", c.host);
      add("port", c.port);
      add("db", c.database);
      add("user", c.user);
      add("password", c.password);
      auto cs = c.options.find("charset");
      add("charset", cs != c.options.end() ? cs->second : std::string("utf8mb4"));
      // Time limits on connecting and on each read and write of a statement,
      // so a store host that stops answering ends in an error.
      for (const auto& [k, v] : kMySQLTimeouts) {
        auto given = c.options.find(k);
        add(k, given != c.options.end() ? given->second : v);
      }
      return s;
    }
  }
  return base::Fail("unknown dialect");
}

}  // namespace

// A value bound to a prepared statement. The statement keeps the address of
// the field it was bound to, so these never move while it lives.
struct Param {
  long long i = 0;
  std::string s;
  soci::indicator ind = soci::i_ok;
};

// One statement prepared on a session, with the storage its values and
// columns are bound to; the statement is declared last so that it ends
// before the storage it points at.
struct Prepared {
  explicit Prepared(soci::session& sql) : st(sql) {}
  std::vector<Param> params;
  std::vector<std::string> cols;
  std::vector<soci::indicator> inds;
  long long ret = 0;
  soci::statement st;
};

// The statements prepared on one store session, kept for reuse by their SQL
// text and the kinds of values they bind, so that a statement the console
// runs on every request is compiled once per session. At most
// internal::kPreparedPerSession are kept; the least recently used goes first.
// It belongs to its session: dropped with it, and before it reconnects
// (a statement does not outlive the server connection it was prepared on).
//
// Thread safety: used only by the transaction that holds the session.
class StatementCache {
 public:
  Prepared* Find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second.get();
  }

  Prepared* Put(std::string key, std::unique_ptr<Prepared> p) {
    Drop(key);
    while (order_.size() >= internal::kPreparedPerSession) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), std::move(p));
    index_.emplace(order_.front().first, order_.begin());
    return order_.front().second.get();
  }

  void Drop(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    auto pos = it->second;
    index_.erase(it);
    order_.erase(pos);
  }

  void Clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<Prepared>>;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// A store session and the statements prepared on it; the cache is declared
// last so that its statements end before the session does.
struct Session {
  std::unique_ptr<soci::session> sql;
  StatementCache cache;

  void Reconnect() {
    cache.Clear();
    sql->reconnect();
  }
};

// How long a statement that waits for a named lock may take: longer than
// the wait MySQL is asked for (120 s).
constexpr base::Duration kLockWait = 130 * base::kSecond;

// The watch of one call to a store server (see StatementWatchdog): armed for
// the statement time-out, or `limit` when given; nothing for sqlite3.
class Deadline {
 public:
  Deadline(Dialect d, Session& s, base::Duration limit = 0) {
    if (d == Dialect::kSQLite || !s.sql) return;
    const base::Duration l = limit > 0 ? limit : StatementTimeout();
    const int fd = d == Dialect::kPostgres ? internal::PostgresSocket(*s.sql) : internal::MySQLSocket(*s.sql);
    ticket_ = StatementWatchdog::Instance().Arm(fd, l);
  }
  ~Deadline() { (void)Passed(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Ends the watch; true when the call ran out of time and the session was
  // cut (it must not be used again).
  bool Passed() {
    const bool cut = StatementWatchdog::Instance().Disarm(ticket_);
    ticket_ = 0;
    return cut;
  }

 private:
  std::uint64_t ticket_ = 0;
};

base::Error StoreTimeout(Dialect d) {
  return base::Error::WithCause(
      fmt::format("{}: the store did not answer within {}", DialectName(d), base::FormatDuration(StatementTimeout())),
      kErrStore);
}

// Hands out sessions: the single sqlite3 session under the process-wide lock
// (and, for reads on their own, a pooled read session of a sqlite3 file in
// write-ahead-log mode), or a pooled server session.
class ConnectionImpl {
 public:
  ConnectionImpl(Dialect d, std::string connect, int pool)
      : dialect_(d), connect_(std::move(connect)) {
    if (d == Dialect::kSQLite) sqlite_path_ = SQLitePath(connect_);
    servers_.max = pool > 0 ? pool : 4;
  }

  // Read sessions of a sqlite3 file store in write-ahead-log mode: up to 32
  // reads at once (the web server's default number of threads on up to
  // eight processors); more wait for a session.
  static constexpr int kReadSessions = 32;

  const soci::backend_factory& Factory() const {
    switch (dialect_) {
      case Dialect::kSQLite:
        return internal::SQLiteFactory();
      case Dialect::kPostgres:
        return internal::PostgresFactory();
      case Dialect::kMySQL:
        break;
    }
    return internal::MySQLFactory();
  }

  base::Result<std::unique_ptr<Session>> NewSession() {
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

  // Takes a session for one transaction.
  base::Result<Session*> Acquire() {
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

  // Returns a session; a broken one is closed and its slot freed.
  void Release(Session* s, bool broken) {
    if (dialect_ == Dialect::kSQLite) {
      if (broken) {
        std::lock_guard<std::mutex> l(mu_);
        sqlite_.reset();
      }
      g_sqlite_lock.release();
      return;
    }
    Give(servers_, s, broken);
  }

  // Whether statements that only read may run on sessions of their own,
  // outside the process-wide lock: a sqlite3 file in write-ahead-log mode,
  // where readers and the one writer do not wait for each other.
  bool HasReaders() const { return readers_.max > 0; }

  // Takes a session for one statement that only reads, in its own
  // transaction. With HasReaders() one of the read sessions, otherwise the
  // session of Acquire().
  base::Result<Session*> AcquireForRead() { return HasReaders() ? Take(readers_) : Acquire(); }
  void ReleaseForRead(Session* s, bool broken) {
    if (HasReaders()) {
      Give(readers_, s, broken);
    } else {
      Release(s, broken);
    }
  }

  // Puts a sqlite3 file store in write-ahead-log mode (the file keeps the
  // mode) and, when the file takes it, opens reads to sessions of their own.
  // Called once, on the session of Acquire(), before the connection is
  // shared. An in-memory database and a file that keeps its rollback
  // journal (another process holding it, a file system without shared
  // memory) stay with the one session.
  void UseReaders(Session& s) {
    if (dialect_ != Dialect::kSQLite || sqlite_path_.empty()) return;
    std::string mode;
    base::Error err = base::Capture([&] { *s.sql << "PRAGMA journal_mode=WAL", soci::into(mode); });
    if (!err && base::EqualFoldAscii(mode, "wal")) readers_.max = kReadSessions;
  }

  // A pool of sessions: at most `max` open, the idle ones kept.
  struct Pool {
    int max = 0;
    int total = 0;
    std::vector<std::unique_ptr<Session>> idle;
    std::condition_variable cv;
  };

  // Takes an idle session of the pool, opens one while the pool has room,
  // or waits for one to come back.
  base::Result<Session*> Take(Pool& pool) {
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

  // Returns a session to its pool; a broken one is closed and its slot freed.
  void Give(Pool& pool, Session* s, bool broken) {
    std::lock_guard<std::mutex> l(mu_);
    if (broken) {
      delete s;
      --pool.total;
    } else {
      pool.idle.emplace_back(s);
    }
    pool.cv.notify_one();
  }

  // Takes a session and begins a transaction on it.
  base::Result<Session*> AcquireAndBegin() {
    auto s = Acquire();
    if (!s) return base::Fail(s.error());
    bool cut = false;
    base::Error err;
    {
      Deadline deadline(dialect_, **s);
      err = base::Capture([&] { (*s)->sql->begin(); });
      cut = deadline.Passed();
    }
    if (err && dialect_ != Dialect::kSQLite && !cut) {
      // A pooled connection may have been dropped by the server: reconnect once.
      err = base::Capture([&] { (*s)->Reconnect(); });
      if (!err) {
        Deadline deadline(dialect_, **s);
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

  Dialect dialect_;
  std::string connect_;
  std::string sqlite_path_;
  std::mutex mu_;
  std::unique_ptr<Session> sqlite_;
  Pool servers_;  // server dialects
  Pool readers_;  // sqlite3 in write-ahead-log mode: sessions that only read
};

// One open transaction.
class TxImpl {
 public:
  TxImpl(std::shared_ptr<ConnectionImpl> conn, Session* s, bool reads_alone)
      : conn_(std::move(conn)), s_(s), reads_alone_(reads_alone) {}
  ~TxImpl() {
    // An abandoned transaction is rolled back; a failure has no one to go to
    // and marks the session broken, so it is not reused.
    if (open_) (void)End(false);
  }

  // Binds the arguments and runs the statement; `into` (may be null) receives
  // the rows. The statement is prepared once per session and reused.
  base::Error Run(std::string_view sql, const std::vector<Value>& args, std::size_t columns,
                  Rows* into, std::int64_t* returning) {
    if (!open_) return base::Error::New("sql: transaction has already been committed or rolled back");
    if (s_ == nullptr && reads_alone_ && internal::IsPlainRead(sql)) {
      // A transaction of its own, on a read session where the store has
      // them, otherwise holding the store (with sqlite3, the process-wide
      // lock; on a server, a pooled session) for this statement only.
      auto s = conn_->AcquireForRead();
      if (!s) return s.error();
      s_ = *s;
      broken_ = false;
      base::Error err = Execute(sql, args, columns, into, returning);
      if (err && !cut_ && conn_->dialect_ != Dialect::kSQLite) {
        // A pooled connection may have been dropped by the server (a
        // restart): the read is made once more on a new connection, as a
        // transaction's begin is.
        if (!base::Capture([&] { s_->Reconnect(); })) {
          broken_ = false;
          if (into != nullptr) into->clear();
          err = Execute(sql, args, columns, into, returning);
        }
      }
      conn_->ReleaseForRead(s_, broken_);
      s_ = nullptr;
      broken_ = false;
      return err;
    }
    if (base::Error err = Resume()) return err;
    return Execute(sql, args, columns, into, returning);
  }

  // Runs the statement on the session held now.
  base::Error Execute(std::string_view sql, const std::vector<Value>& args, std::size_t columns,
                      Rows* into, std::int64_t* returning) {
    const Dialect d = conn_->dialect_;
    // The same text binds integers and text differently; NULL, text and
    // times all bind as text.
    std::string key(sql);
    key += '\0';
    for (const Value& v : args) key += std::holds_alternative<std::int64_t>(v.rep()) ? 'i' : 's';
    key += returning != nullptr ? "r" : std::to_string(columns);
    auto start = Clock::now();
    base::Error err;
    cut_ = false;
    Deadline deadline(d, *s_, lock_wait_);
    try {
      Prepared* p = s_->cache.Find(key);
      if (p == nullptr) p = s_->cache.Put(key, Prepare(sql, args, columns, returning != nullptr));
      for (std::size_t i = 0; i < args.size(); ++i) {
        Param& param = p->params[i];
        param.ind = soci::i_ok;
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, Null>) {
                param.s.clear();
                param.ind = soci::i_null;
              } else if constexpr (std::is_same_v<T, std::int64_t>) {
                param.i = v;
              } else if constexpr (std::is_same_v<T, std::string>) {
                param.s = v;
              } else {
                param.s = FormatStoreTime(v);
              }
            },
            args[i].rep());
      }
      bool got = p->st.execute(true);
      if (into != nullptr && got) {
        do {
          Row row(columns);
          for (std::size_t c = 0; c < columns; ++c)
            if (p->inds[c] != soci::i_null) row[c] = p->cols[c];
          into->push_back(std::move(row));
        } while (p->st.fetch());
      }
      if (returning) {
        if (!got) throw std::runtime_error("insert returned no id");
        *returning = p->ret;
      }
      affected_ = into == nullptr && !returning ? p->st.get_affected_rows() : 0;
      // Nothing of this run stays behind for the next one.
      internal::FinishStatement(d, p->st);
      for (Param& param : p->params) param.s.clear();
      for (std::string& c : p->cols) c.clear();
    } catch (const soci::soci_error& e) {
      err = internal::StoreError(d, e);
      if (e.get_error_category() == soci::soci_error::connection_error) broken_ = true;
    } catch (const std::exception& e) {
      err = base::Error::WithCause(e.what(), kErrStore);
    }
    if (deadline.Passed()) {
      err = StoreTimeout(d);
      broken_ = true;
      cut_ = true;
    }
    // A statement that failed is prepared afresh next time.
    if (err) s_->cache.Drop(key);
    durations_.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    return err;
  }

  // Prepares a statement on the session and binds its values (by kind, as
  // `args` holds them) and its columns, or the returned id.
  std::unique_ptr<Prepared> Prepare(std::string_view sql, const std::vector<Value>& args,
                                    std::size_t columns, bool returning) {
    auto p = std::make_unique<Prepared>(*s_->sql);
    p->params.resize(args.size());
    p->cols.resize(columns);
    p->inds.assign(columns, soci::i_ok);
    p->st.alloc();
    p->st.prepare(internal::RewritePlaceholders(sql), soci::details::st_repeatable_query);
    for (std::size_t i = 0; i < args.size(); ++i) {
      Param& param = p->params[i];
      if (std::holds_alternative<std::int64_t>(args[i].rep()))
        p->st.exchange(soci::use(param.i));
      else
        p->st.exchange(soci::use(param.s, param.ind));
    }
    if (returning) {
      p->st.exchange(soci::into(p->ret));
    } else {
      for (std::size_t c = 0; c < columns; ++c) p->st.exchange(soci::into(p->cols[c], p->inds[c]));
    }
    p->st.define_and_bind();
    return p;
  }

  base::Error End(bool commit) {
    if (!open_) return base::Error::New("sql: transaction has already been committed or rolled back");
    open_ = false;
    return Finish(commit);
  }

  base::Error Suspend() {
    if (!open_) return base::Error::New("sql: transaction has already been committed or rolled back");
    return Finish(true);
  }

  // Begins the next transaction after a Suspend.
  base::Error Resume() {
    if (s_ != nullptr) return {};
    auto start = Clock::now();
    auto s = conn_->AcquireAndBegin();
    if (!s) return s.error();
    s_ = *s;
    broken_ = false;
    durations_.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    return {};
  }

  // Ends the current transaction, if one began, and gives the session back.
  base::Error Finish(bool commit) {
    if (s_ == nullptr) return {};
    auto start = Clock::now();
    base::Error err;
    Deadline deadline(conn_->dialect_, *s_);
    try {
      if (commit)
        s_->sql->commit();
      else
        s_->sql->rollback();
    } catch (const soci::soci_error& e) {
      err = internal::StoreError(conn_->dialect_, e);
      broken_ = true;
    } catch (const std::exception& e) {
      err = base::FromException(e);
      broken_ = true;
    }
    if (deadline.Passed()) {
      err = StoreTimeout(conn_->dialect_);
      broken_ = true;
    }
    // Named locks of mysql belong to the session, not to the transaction.
    for (const std::string& name : session_locks_) {
      if (broken_) break;
      try {
        soci::indicator ind = soci::i_ok;
        int released = 0;
        *s_->sql << "SELECT RELEASE_LOCK(:n)", soci::use(name), soci::into(released, ind);
      } catch (const std::exception&) {
        broken_ = true;  // closing the session frees its locks
      }
    }
    session_locks_.clear();
    durations_.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    conn_->Release(s_, broken_);
    s_ = nullptr;
    return err;
  }

  std::shared_ptr<ConnectionImpl> conn_;
  Session* s_;
  const bool reads_alone_;
  bool open_ = true;
  bool broken_ = false;
  bool cut_ = false;  // the last statement ran out of time and its session was cut
  // A limit of its own for a statement that waits for a named lock.
  base::Duration lock_wait_ = 0;
  std::int64_t affected_ = 0;
  std::vector<std::string> session_locks_;
  std::vector<base::Duration> durations_;
};

// ---- Tx ----

Tx::Tx(std::unique_ptr<TxImpl> impl) : impl_(std::move(impl)) {}
Tx::~Tx() = default;

Dialect Tx::dialect() const { return impl_->conn_->dialect_; }

base::Error Tx::Exec(std::string_view sql, const std::vector<Value>& args) {
  return impl_->Run(sql, args, 0, nullptr, nullptr);
}

base::Result<Rows> Tx::Query(std::string_view sql, const std::vector<Value>& args,
                             std::size_t columns) {
  if (columns == 0) return base::Fail("sql: a query needs at least one column");
  Rows rows;
  if (base::Error err = impl_->Run(sql, args, columns, &rows, nullptr)) return base::Fail(err);
  return rows;
}

base::Result<std::int64_t> Tx::Insert(std::string_view table, std::string_view sql,
                                      const std::vector<Value>& args) {
  std::int64_t id = 0;
  if (dialect() == Dialect::kPostgres) {
    std::string text = std::string(sql) + " RETURNING \"id\"";
    if (base::Error err = impl_->Run(text, args, 0, nullptr, &id)) return base::Fail(err);
    return id;
  }
  if (base::Error err = impl_->Run(sql, args, 0, nullptr, nullptr)) return base::Fail(err);
  long long last = 0;
  bool ok = false;
  base::Error err = base::Capture([&] { ok = impl_->s_->sql->get_last_insert_id(std::string(table), last); });
  if (err) return base::Fail(err);
  if (!ok) return base::Fail("sql: the store did not report the new row's id");
  return static_cast<std::int64_t>(last);
}

std::int64_t Tx::RowsAffected() const { return impl_->affected_; }
base::Error Tx::Commit() { return impl_->End(true); }
base::Error Tx::Suspend() { return impl_->Suspend(); }

base::Error Tx::Lock(std::string_view name) {
  if (!impl_->open_) return base::Error::New("sql: transaction has already been committed or rolled back");
  // The lock belongs to the transaction: a transaction whose reads ran on
  // their own so far begins here.
  if (base::Error err = impl_->Resume()) return err;
  switch (dialect()) {
    case Dialect::kSQLite:
      return {};
    case Dialect::kPostgres: {
      // FNV-1a of the name: a fixed 64-bit key for the advisory lock.
      std::uint64_t h = 14695981039346656037ull;
      for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
      }
      impl_->lock_wait_ = kLockWait;
      auto r = Query("SELECT 1 FROM (SELECT pg_advisory_xact_lock(?)) AS l", {static_cast<std::int64_t>(h)}, 1);
      impl_->lock_wait_ = 0;
      if (!r) return r.error();
      return {};
    }
    case Dialect::kMySQL: {
      const std::string key = "kq:" + std::string(name.substr(0, 60));
      impl_->lock_wait_ = kLockWait;
      auto r = Query("SELECT GET_LOCK(?, 120)", {key}, 1);
      impl_->lock_wait_ = 0;
      if (!r) return r.error();
      if (r->empty() || r->front().empty() || r->front()[0] != "1")
        return base::Error::New(fmt::format("the store lock {:?} was not granted", std::string(name)));
      impl_->session_locks_.push_back(key);
      return {};
    }
  }
  return base::Error::New("unknown dialect");
}
base::Error Tx::Rollback() { return impl_->End(false); }
bool Tx::open() const { return impl_->open_; }
const std::vector<base::Duration>& Tx::Durations() const { return impl_->durations_; }
base::Duration Tx::Elapsed() const {
  base::Duration sum = 0;
  for (auto d : impl_->durations_) sum += d;
  return sum;
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Dialect Connection::dialect() const { return impl_->dialect_; }

base::Result<std::shared_ptr<Connection>> Connection::OpenConnectString(Dialect dialect,
                                                                         std::string connect,
                                                                         int pool) {
  auto impl = std::make_shared<ConnectionImpl>(dialect, std::move(connect), pool);
  // Check that the store can be reached now rather than at the first request.
  auto s = impl->Acquire();
  if (!s) return base::Fail(s.error());
  impl->UseReaders(**s);
  impl->Release(*s, false);
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

base::Result<std::shared_ptr<Connection>> Connection::Open(const ConnectionDetails& in) {
  ConnectionDetails details = in;
  if (!details.url.empty()) {
    auto parsed = ParseStoreURL(details.url);
    if (!parsed) return base::Fail(parsed.error());
    for (const auto& [k, v] : details.options) parsed->options.emplace(k, v);
    parsed->pool = details.pool;
    details = *parsed;
  }
  auto dialect = ParseDialect(details.dialect);
  if (!dialect) return base::Fail(dialect.error());
  if (*dialect != Dialect::kSQLite && details.port.empty())
    details.port = *dialect == Dialect::kMySQL ? "3306" : "5432";
  auto connect = ConnectString(*dialect, details);
  if (!connect) return base::Fail(connect.error());
  return OpenConnectString(*dialect, *connect, details.pool);
}

base::Result<std::shared_ptr<Connection>> Connection::OpenURL(std::string_view url) {
  ConnectionDetails d;
  d.url = std::string(url);
  return Open(d);
}

base::Result<std::unique_ptr<Tx>> Connection::Begin(TxScope scope) {
  const std::shared_ptr<ConnectionImpl>& conn = impl_;
  if (scope == TxScope::kFromFirstWrite)
    return std::unique_ptr<Tx>(new Tx(std::make_unique<TxImpl>(conn, nullptr, true)));
  auto start = Clock::now();
  auto s = impl_->AcquireAndBegin();
  if (!s) return base::Fail(s.error());
  auto impl = std::make_unique<TxImpl>(conn, *s, false);
  impl->durations_.push_back(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  return std::unique_ptr<Tx>(new Tx(std::move(impl)));
}

base::Error Connection::Transaction(const std::function<base::Error(Tx&)>& fn, TxScope scope) {
  auto tx = Begin(scope);
  if (!tx) return tx.error();
  base::Error err = base::Capture([&] { return fn(**tx); });
  if (err) {
    // The caller needs fn's error; a failed rollback marks the session broken.
    if ((*tx)->open()) (void)(*tx)->Rollback();
    return err;
  }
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
    for (const auto& part : std::filesystem::path(d.database).parent_path()) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Error::New(fmt::format("sqlite3: creating {}: {}", made.string(), std::strerror(errno)));
    }
    auto db = Connection::Open(d);  // opening creates the file
    return db ? base::Error() : db.error();
  }
  auto name = QuoteIdent(*dialect, d.database);
  if (!name) return name.error();
  ConnectionDetails server = d;
  server.url.clear();
  server.pool = 1;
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
    auto rows = tx.Query("SELECT 1 FROM pg_database WHERE datname = ?", {d.database}, 1);
    if (!rows) return rows.error();
    exists = !rows->empty();
    return {};
  });
  if (err || exists) return err;
  return (*db)->ExecOutsideTransaction("CREATE DATABASE " + *name);
}

base::Error Connection::ExecOutsideTransaction(const std::string& sql) {
  auto s = impl_->Acquire();
  if (!s) return s.error();
  base::Error err;
  try {
    *(*s)->sql << sql;
  } catch (const std::exception& e) {
    err = internal::StoreError(impl_->dialect_, e);
  }
  impl_->Release(*s, false);
  return err;
}

}  // namespace models
