/*
 * Arms the statement watchdog on a session's socket for one server call and reports whether it cut
 * the session.
 */
#include "models/call_deadline.h"

#include "models/statement_watchdog.h"
#include "models/store_internal.h"

namespace models::internal {

CallDeadline::CallDeadline(Dialect d, Session& s, base::Duration limit) {
  if (d == Dialect::kSQLite || !s.sql) return;
  const base::Duration l = limit > 0 ? limit : StatementTimeout();
  const int fd = d == Dialect::kPostgres ? PostgresSocket(*s.sql) : MySQLSocket(*s.sql);
  ticket_ = StatementWatchdog::Instance().Arm(fd, l);
}

bool CallDeadline::Passed() {
  const bool cut = StatementWatchdog::Instance().Disarm(ticket_);
  // The destructor calls Passed again; the cleared ticket keeps it from disarming this watch
  // twice.
  ticket_ = 0;
  return cut;
}

}  // namespace models::internal
