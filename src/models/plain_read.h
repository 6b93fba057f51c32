// The read-only check that decides locking: a statement that only reads may
// run on a read session of a sqlite3 store, outside the process-wide lock
// (see TxScope::kFromFirstWrite); anything else counts as a write and takes
// the lock.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <string_view>

namespace models::internal {

// Whether a statement only reads: a single SELECT. Anything else counts as
// a write, and only reads may run on the read sessions of a sqlite3 store.
bool IsPlainRead(std::string_view sql);

}  // namespace models::internal
