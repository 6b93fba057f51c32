#include "models/tx.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "models/call_deadline.h"
#include "models/conflict.h"
#include "models/placeholders.h"
#include "models/plain_read.h"
#include "models/store_errors.h"
#include "models/store_internal.h"
#include "models/tx_impl.h"

namespace models {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_statements{0};

// How long a statement that waits for a named lock may take: longer than
// the wait MySQL is asked for (120 s).
constexpr base::Duration kLockWait = 130 * base::kSecond;

// Leaves a statement that ran idle for its next run: sqlite3 resets it, so
// that no read stays open on the file; the server dialects need nothing.
void FinishStatement(Dialect d, soci::statement& st) {
  if (d == Dialect::kSQLite) internal::ResetSQLiteStatement(st);
}

}  // namespace

TxImpl::~TxImpl() {
  // An abandoned transaction is rolled back; a failure has no one to go to
  // and marks the session broken, so it is not reused.
  if (open_) (void)End(false);
}

// Binds the arguments and runs the statement; `into` (may be null) receives
// the rows. The statement is prepared once per session and reused.
base::Error TxImpl::Run(std::string_view sql, const std::vector<Value>& args, std::size_t columns, Rows* into,
                        std::int64_t* returning) {
  g_statements.fetch_add(1, std::memory_order_relaxed);
  if (!open_) return base::Error::New("sql: transaction has already been committed or rolled back");
  if (s_ == nullptr && reads_alone_ && internal::IsPlainRead(sql)) {
    // A transaction of its own, on a read session where the store has
    // them, otherwise holding the store (with sqlite3, the process-wide
    // lock; on a server, a pooled session) for this statement only.
    auto s = pool_->AcquireForRead();
    if (!s) return s.error();
    s_ = *s;
    broken_ = false;
    base::Error err = Execute(sql, args, columns, into, returning);
    if (err && !cut_ && pool_->dialect() != Dialect::kSQLite) {
      // A pooled connection may have been dropped by the server (a
      // restart): the read is made once more on a new connection, as a
      // transaction's begin is.
      if (!s_->Reconnect()) {
        broken_ = false;
        if (into != nullptr) into->clear();
        err = Execute(sql, args, columns, into, returning);
      }
    }
    pool_->ReleaseForRead(s_, broken_);
    s_ = nullptr;
    broken_ = false;
    return err;
  }
  if (conflict_) return conflict_;
  if (base::Error err = Resume()) return err;
  base::Error err = Execute(sql, args, columns, into, returning);
  // The server has rolled the transaction back (MySQL) or refuses every
  // further statement of it (PostgreSQL): nothing more of it may run, lest
  // a MySQL session, back in autocommit, keep half of the work.
  if (err.Is(kErrConflict)) conflict_ = err;
  return err;
}

// Runs the statement on the session held now.
base::Error TxImpl::Execute(std::string_view sql, const std::vector<Value>& args, std::size_t columns,
                            Rows* into, std::int64_t* returning) {
  const Dialect d = pool_->dialect();
  // The same text binds integers and text differently; NULL, text and
  // times all bind as text.
  std::string key(sql);
  key += '\0';
  for (const Value& v : args) key += std::holds_alternative<std::int64_t>(v.rep()) ? 'i' : 's';
  key += returning != nullptr ? "r" : std::to_string(columns);
  auto start = Clock::now();
  base::Error err;
  cut_ = false;
  internal::CallDeadline deadline(d, *s_, lock_wait_);
  try {
    internal::Prepared* p = s_->cache.Find(key);
    if (p == nullptr) p = s_->cache.Put(key, Prepare(sql, args, columns, returning != nullptr));
    for (std::size_t i = 0; i < args.size(); ++i) {
      internal::Param& param = p->params[i];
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
    FinishStatement(d, p->st);
    for (internal::Param& param : p->params) param.s.clear();
    for (std::string& c : p->cols) c.clear();
  } catch (const soci::soci_error& e) {
    err = internal::StoreError(d, e);
    if (e.get_error_category() == soci::soci_error::connection_error) broken_ = true;
  } catch (const std::exception& e) {
    err = base::Error::WithCause(e.what(), kErrStore);
  }
  if (deadline.Passed()) {
    err = internal::StoreTimeout(d);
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
std::unique_ptr<internal::Prepared> TxImpl::Prepare(std::string_view sql, const std::vector<Value>& args,
                                                    std::size_t columns, bool returning) {
  auto p = std::make_unique<internal::Prepared>(*s_->sql);
  p->params.resize(args.size());
  p->cols.resize(columns);
  p->inds.assign(columns, soci::i_ok);
  p->st.alloc();
  p->st.prepare(internal::RewritePlaceholders(sql), soci::details::st_repeatable_query);
  for (std::size_t i = 0; i < args.size(); ++i) {
    internal::Param& param = p->params[i];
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

base::Error TxImpl::End(bool commit) {
  if (!open_) return base::Error::New("sql: transaction has already been committed or rolled back");
  open_ = false;
  // A transaction the store ended in a conflict is rolled back, whatever
  // the caller made of the failed statement.
  if (conflict_) {
    (void)Finish(false);
    return commit ? conflict_ : base::Error();
  }
  return Finish(commit);
}

base::Error TxImpl::Suspend() {
  if (!open_) return base::Error::New("sql: transaction has already been committed or rolled back");
  suspended_ = true;
  if (conflict_) {
    (void)Finish(false);
    return conflict_;
  }
  return Finish(true);
}

// Takes a session and begins a transaction on it, unless one is held.
base::Error TxImpl::Resume() {
  if (s_ != nullptr) return {};
  auto start = Clock::now();
  auto s = pool_->AcquireAndBegin();
  if (!s) return s.error();
  s_ = *s;
  broken_ = false;
  durations_.push_back(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  return {};
}

// Ends the current transaction, if one began, and gives the session back.
base::Error TxImpl::Finish(bool commit) {
  if (s_ == nullptr) return {};
  auto start = Clock::now();
  base::Error err;
  // A commit whose answer did not come may have been carried out.
  bool unconfirmed = false;
  internal::CallDeadline deadline(pool_->dialect(), *s_);
  try {
    if (commit)
      s_->sql->commit();
    else
      s_->sql->rollback();
  } catch (const soci::soci_error& e) {
    err = internal::StoreError(pool_->dialect(), e);
    broken_ = true;
    unconfirmed = internal::Classify(pool_->dialect(), e) == internal::ErrorClass::kConnection;
  } catch (const std::exception& e) {
    err = base::FromException(e);
    broken_ = true;
  }
  if (deadline.Passed()) {
    err = internal::StoreTimeout(pool_->dialect());
    broken_ = true;
    unconfirmed = true;
  }
  if (commit && unconfirmed) err = base::Error::WithCause(err.Text(), kErrCommitUnconfirmed);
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
  pool_->Release(s_, broken_);
  s_ = nullptr;
  return err;
}

Tx::Tx(std::unique_ptr<TxImpl> impl) : impl_(std::move(impl)) {}
Tx::~Tx() = default;

Dialect Tx::dialect() const { return impl_->pool_->dialect(); }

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
  if (impl_->conflict_) return impl_->conflict_;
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
std::uint64_t StatementsRun() { return g_statements.load(std::memory_order_relaxed); }

const std::vector<base::Duration>& Tx::Durations() const { return impl_->durations_; }
base::Duration Tx::Elapsed() const {
  base::Duration sum = 0;
  for (auto d : impl_->durations_) sum += d;
  return sum;
}

}  // namespace models
