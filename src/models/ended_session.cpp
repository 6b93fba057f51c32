/*
 * Keeps sign-outs as rows in the caller's transaction: EndSession clears out old rows, then asks
 * SessionEnded before inserting, so a repeated sign-out adds no second row.
 */
#include "models/ended_session.h"

#include <string>

#include "models/where.h"

namespace models {

base::Error EndSession(Tx& tx, std::string_view session_id, Time now, std::chrono::seconds lifetime) {
  const std::string id(session_id);
  // The comparison is strict, so a row exactly `lifetime` old stays.
  if (base::Error err = tx.Exec("delete from ended_sessions where created_at < ?", {Value(now - lifetime)}))
    return err;
  auto known = SessionEnded(tx, id);
  if (!known) return known.error();
  if (*known) return {};
  return tx.Exec("insert into ended_sessions (session_id, created_at, updated_at) values (?, ?, ?)",
                 {id, Value(now), Value(now)});
}

base::Result<bool> SessionEnded(Tx& tx, std::string_view session_id) {
  return Exists(tx, "ended_sessions", TextIs(tx, "session_id", session_id));
}

}  // namespace models
