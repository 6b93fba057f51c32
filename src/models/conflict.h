// Transactions that the store ends in a conflict with another one: two
// transactions took the same rows in different orders and the server broke
// the deadlock by ending one (PostgreSQL 40P01, MySQL/MariaDB 1213), or it
// refused one that could not be kept serialisable beside another (40001,
// 1020). Nothing of the ended transaction was kept and nothing was wrong
// with it: run from its start again once the other is through, it normally
// succeeds. A pause of random length lets the other finish first and keeps
// two victims from meeting again in step.
//
// From the failed statement on, the transaction refuses to run anything
// more: every statement, Lock, Suspend and Commit returns the conflict
// without running (Commit and Suspend roll back), so a caller that passed
// over the failed statement cannot commit half of its work (a MySQL
// session, back in autocommit after the server's rollback, would keep each
// later statement). Connection::Transaction tells its caller so (TxEnding).
//
// The store-transaction middleware (actions::MW_Transaction) runs a request
// again under the settings below; `server` start-up sets them from the
// configuration's [database] conflict-retries and conflict-pause.
//
// Thread safety: constant error value; the settings are atomics, readable
// from any thread; set them at start-up (tests may change them between
// requests).
#pragma once

#include "base/duration.h"
#include "base/error.h"

namespace models {

// The store ended the transaction in a conflict. A store failure
// (kErrStore) like the others.
extern const base::Error kErrConflict;

// How a transaction run by Connection::Transaction ended, beyond its error.
struct TxEnding {
  // The error with which the store ended it in a conflict, if it did (also
  // when the function passed over it and returned another error, or none).
  base::Error conflict;
  // Whether it was suspended (Tx::Suspend): what came before was committed,
  // or its caller went on to wait on something outside the store, so
  // running the work again from its start would repeat that.
  bool suspended = false;
};

struct ConflictRetry {
  int times = 3;                                   // runs after the first; 0: none
  base::Duration pause = 20 * base::kMillisecond;  // see ConflictPause
};

void SetConflictRetry(ConflictRetry r);
ConflictRetry CurrentConflictRetry();

// The pause before run `again` (1 for the first run after the first
// failure): random, from half to one and a half times `pause` × `again`.
base::Duration ConflictPause(const ConflictRetry& r, int again);

}  // namespace models
