// Store-transaction middleware: one console-store transaction per request.
//
// The rest of the chain runs inside a transaction handed to the context
// (ctx::Context::TX); it is committed when the chain returns no error and rolled
// back otherwise. The handler's answer (status, headers, session cookie, body)
// is only collected in memory while it runs; when the commit then fails, it
// is dropped and the request fails with a store error (500) instead, so a
// client is never told of a change that was not stored. A commit that was
// sent but never confirmed (models::kErrCommitUnconfirmed) may have been
// stored: its error passes on as it is, and is answered 504 saying so. A refusal counts as
// an error here: an answer with a status
// of 400 or more rolls back what the request wrote (unless the handler
// marked the request with ctx::KeepOnRefusal), so a refused request leaves
// the store as it was. What the handler wrote before a Tx::Suspend is
// already committed and stays: a handler that waits on a cluster suspends
// the transaction first (ctx::Context::ReleaseStore), so that it keeps no
// other request from the store meanwhile. Once the transaction has been
// committed, the work handed to ctx::AfterCommit runs; on a rollback it is
// dropped. GET, HEAD and OPTIONS requests, which should change nothing, take
// the store only from their first write on (models::TxScope::
// kFromFirstWrite): until then each read runs on its own, so that on a
// sqlite3 store they neither wait for a change in progress nor keep one
// waiting, and on a store server they hold none of its few connections
// while they wait on a cluster. Other requests see one state of the store
// throughout.
// A request whose transaction the store ends in a conflict (a deadlock
// broken, a serialization failure: models::kErrConflict) is run again from
// its start, in a new transaction and from the request's state before the
// chain (its data, session, answer and the work after commit as they were),
// after a short random pause, up to the times models::CurrentConflictRetry
// allows; only then is the conflict answered: 503 with Retry-After
// (ctx::ErrorHandler), as the client may send it again a moment later. Not
// when something of it went out of the store already: a request that
// suspended its transaction (it committed a part, and waited on a cluster)
// or was marked with ctx::ActedOutsideStore (a mail handed over) is answered
// so at the first conflict, as running it again would repeat that.
// The store time the transaction gained during the chain is added to the
// request log (Context::RequestLog) under "POP". The context's transaction
// is cleared when the transaction
// ends, so the error pages rendered further out never see a finished
// transaction.
//
// Thread safety: the middleware is stateless; the connection is shared.
#pragma once

#include <memory>

#include "actions/ctx/handler.h"
#include "models/connection.h"

namespace actions {

ctx::Middleware MW_Transaction(std::shared_ptr<models::Connection> db);

}  // namespace actions
