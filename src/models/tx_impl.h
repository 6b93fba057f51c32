// One open store transaction behind a Tx: the session it holds (none while
// suspended, or while a kFromFirstWrite transaction has only read), the
// statements it runs on it, and the store time each call took. Built by
// Connection::Begin.
//
// Private to the store layer.
//
// Thread safety: belongs to the thread that holds its Tx.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "models/session_pool.h"
#include "models/tx.h"
#include "models/value.h"

namespace models {

class TxImpl {
 public:
  // Holds no session yet: Resume begins the transaction on one. With
  // `reads_alone`, plain reads run on their own until the first write.
  TxImpl(std::shared_ptr<internal::SessionPool> pool, bool reads_alone)
      : pool_(std::move(pool)), reads_alone_(reads_alone) {}
  ~TxImpl();
  TxImpl(const TxImpl&) = delete;
  TxImpl& operator=(const TxImpl&) = delete;

  // Binds the arguments and runs the statement; `into` (may be null) receives
  // the rows. The statement is prepared once per session and reused.
  base::Error Run(std::string_view sql, const std::vector<Value>& args, std::size_t columns, Rows* into,
                  std::int64_t* returning);
  base::Error End(bool commit);
  base::Error Suspend();
  // Takes a session and begins a transaction on it, unless one is held: at
  // Begin with the whole scope, and later when a statement or Lock needs one
  // (after a Suspend, or at the first write of a transaction whose reads run
  // on their own). A failure leaves the transaction without a session.
  base::Error Resume();

  std::shared_ptr<internal::SessionPool> pool_;
  internal::Session* s_ = nullptr;
  const bool reads_alone_;
  bool open_ = true;
  bool broken_ = false;
  bool cut_ = false;  // the last statement ran out of time and its session was cut
  // The store ended the transaction in a conflict (kErrConflict): the error,
  // which every later call of the transaction returns without running.
  base::Error conflict_;
  bool suspended_ = false;  // Suspend was called: a part may have been committed
  // A limit of its own for a statement that waits for a named lock.
  base::Duration lock_wait_ = 0;
  std::int64_t affected_ = 0;
  std::vector<std::string> session_locks_;
  std::vector<base::Duration> durations_;

 private:
  // Runs the statement on the session held now.
  base::Error Execute(std::string_view sql, const std::vector<Value>& args, std::size_t columns, Rows* into,
                      std::int64_t* returning);
  // Prepares a statement on the session and binds its values (by kind, as
  // `args` holds them) and its columns, or the returned id.
  std::unique_ptr<internal::Prepared> Prepare(std::string_view sql, const std::vector<Value>& args,
                                              std::size_t columns, bool returning);
  // Ends the current transaction, if one began, and gives the session back.
  base::Error Finish(bool commit);
};

}  // namespace models
