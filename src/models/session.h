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

#include "base/error.h"
#include "models/statement_cache.h"

namespace models::internal {

// The cache is declared last so that its statements end before the session
// does.
struct Session {
  std::unique_ptr<soci::session> sql;
  // Set when the connection is gone for good: the pool closes the session
  // when it is given back instead of keeping it.
  bool broken = false;
  StatementCache cache;

  // Opens the server connection again after a call on it failed (the
  // server may have dropped it: a restart), for the call to be made once
  // more; the statements prepared on the old one go first. When that fails
  // too, the session is marked broken.
  base::Error Reconnect() {
    base::Error err = base::Capture([&] {
      cache.Clear();
      sql->reconnect();
    });
    if (err) broken = true;
    return err;
  }
};

}  // namespace models::internal
