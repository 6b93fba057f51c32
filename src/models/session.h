// A store session (one SOCI session: a server connection, or the sqlite3
// file opened) and the statements prepared on it.
//
// Private to the store layer (it sees SOCI's headers).
//
// Thread safety: a session is handed out by the SessionPool to one
// transaction at a time, and used by it alone until given back.
#pragma once

#include <memory>

#include <soci/soci.h>

#include "models/statement_cache.h"

namespace models::internal {

// The cache is declared last so that its statements end before the session
// does.
struct Session {
  std::unique_ptr<soci::session> sql;
  StatementCache cache;

  // Opens the server connection again; the statements prepared on the old
  // one go first.
  void Reconnect() {
    cache.Clear();
    sql->reconnect();
  }
};

}  // namespace models::internal
