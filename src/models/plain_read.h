// The read-only check that decides, in a TxScope::kFromFirstWrite
// transaction that holds no session (before its first write, or after a
// Suspend), whether a statement runs on its own:
// a statement that only reads runs as a transaction of its own, on a read
// session of a sqlite3 file store outside the process-wide lock (an
// in-memory store takes the lock for that statement only), or on a server
// on a pooled connection taken for that statement only. Anything else counts
// as a write: the transaction takes the lock or a connection and holds it
// until it ends or is suspended.
//
// Private to the store layer (TxImpl::Run).
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <string_view>

namespace models::internal {

// Whether a statement only reads: a single SELECT. Anything else counts as
// a write, and only reads may run on their own.
bool IsPlainRead(std::string_view sql);

}  // namespace models::internal
